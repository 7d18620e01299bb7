// The only road from a view to the back end: the window shell's IPC bridge.

export interface IpcBridge {
  invoke(command: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __CORVALLEN_IPC__?: IpcBridge;
  }
}

export type Validation = Record<string, string>;

export class CommandError extends Error {
  readonly code: string;
  readonly validation?: Validation;

  constructor(code: string, message: string, validation?: Validation, cause?: unknown) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'CommandError';
    this.code = code;
    if (validation !== undefined) this.validation = validation;
  }
}

export const noDataCommands: ReadonlySet<string> = new Set([
  'remove_server',
  'remove_client',
  'install_connector',
  'uninstall_connector',
  'update_client',
  'set_client_server_ids',
  'update_app',
]);

// The key under which a "validation" map names a field: the back end drops each underscore and capitalises
// a lower-case letter after it ("env.MY_KEY" -> "env.MYKEY", "env.log_level" -> "env.logLevel").
export function validationKey(field: string): string {
  return field.replace(/_+([a-z]?)/g, (_, letter: string) => letter.toUpperCase());
}

export function errorMessage(value: unknown): string {
  return value instanceof Error ? value.message : String(value);
}

export function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}, options?: unknown): Promise<T> {
  const bridge = window.__CORVALLEN_IPC__;
  if (!bridge) return Promise.reject(new Error('The Corvallen IPC bridge is not available'));
  return bridge.invoke(command, args, options) as Promise<T>;
}

interface Envelope {
  success?: unknown;
  data?: unknown;
  error?: { code?: string | null; message?: string | null; validation?: Validation } | null;
}

export async function runCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply: Envelope | null | undefined;
  try {
    reply = await invokeCommand<Envelope>(command, args);
  } catch (cause) {
    throw new CommandError('INVOKE-FAILED', errorMessage(cause), undefined, cause);
  }
  if (reply?.success !== true) {
    const error = reply?.error ?? undefined;
    throw new CommandError(
      error?.code ?? 'COMMAND-FAILED',
      error?.message ?? `${command} failed without an error message`,
      error?.validation,
    );
  }
  if (noDataCommands.has(command)) return undefined as T;
  if (reply.data === null || reply.data === undefined) {
    throw new CommandError('INVALID-RESPONSE', `${command} returned no data`);
  }
  return reply.data as T;
}
