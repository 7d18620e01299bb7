import { afterEach, describe, expect, it, vi } from 'vitest';
import { CommandError, errorMessage, noDataCommands, runCommand, validationKey } from '../../src/lib/ipc';

function bridge(answer: (command: string, args: unknown) => Promise<unknown>) {
  const invoke = vi.fn(answer);
  vi.stubGlobal('window', { __CORVALLEN_IPC__: { invoke } });
  return invoke;
}

async function failure(promise: Promise<unknown>): Promise<CommandError> {
  const error = await promise.then(
    () => undefined,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(CommandError);
  return error as CommandError;
}

afterEach(() => vi.unstubAllGlobals());

describe('runCommand', () => {
  it('passes the command and its arguments to the bridge unchanged and resolves with the data', async () => {
    const invoke = bridge(async () => ({ success: true, data: { servers: [] } }));
    await expect(runCommand('get_servers')).resolves.toEqual({ servers: [] });
    await runCommand('get_system_events', { limit: 200 });
    expect(invoke.mock.calls).toEqual([
      ['get_servers', {}, undefined],
      ['get_system_events', { limit: 200 }, undefined],
    ]);
  });

  it('a rejected call is INVOKE-FAILED with the rejection as message and cause', async () => {
    bridge(() => Promise.reject('command get_serverz not found'));
    const error = await failure(runCommand('get_serverz'));
    expect(error).toMatchObject({ name: 'CommandError', code: 'INVOKE-FAILED', message: 'command get_serverz not found' });
    expect(error.cause).toBe('command get_serverz not found');

    const refusal = new Error('invalid args `id` for command `remove_server`');
    bridge(() => Promise.reject(refusal));
    const second = await failure(runCommand('remove_server', { id: null }));
    expect(second.message).toBe(refusal.message);
    expect(second.cause).toBe(refusal);
  });

  it.each([
    ['no error at all', { success: false }, 'COMMAND-FAILED', 'get_servers failed without an error message'],
    ['a null code and message', { success: false, error: { code: null, message: null } }, 'COMMAND-FAILED', 'get_servers failed without an error message'],
    ['a code and a message', { success: false, error: { code: 'DB_ERROR', message: 'disk full' } }, 'DB_ERROR', 'disk full'],
    ['a success flag that is not true', { success: 'yes', data: {} }, 'COMMAND-FAILED', 'get_servers failed without an error message'],
    ['no reply', null, 'COMMAND-FAILED', 'get_servers failed without an error message'],
  ])('a failed envelope with %s', async (_name, reply, code, message) => {
    bridge(async () => reply);
    const error = await failure(runCommand('get_servers'));
    expect(error.code).toBe(code);
    expect(error.message).toBe(message);
    expect(error.validation).toBeUndefined();
  });

  it('passes the validation map through unchanged', async () => {
    const validation = { name: 'length is lower than 2', 'env.apiKey': 'Cannot be empty', _form: 'Discover first' };
    bridge(async () => ({ success: false, error: { code: 'VALIDATION_ERROR', message: 'VALIDATION_ERROR', validation } }));
    const error = await failure(runCommand('save_server', { request: {} }));
    expect(error).toMatchObject({ code: 'VALIDATION_ERROR', message: 'VALIDATION_ERROR', validation });
  });

  it('a data command without data is INVALID-RESPONSE; false, 0 and empty text are data', async () => {
    for (const reply of [{ success: true, data: null }, { success: true }]) {
      bridge(async () => reply);
      const error = await failure(runCommand('get_servers'));
      expect(error).toMatchObject({ code: 'INVALID-RESPONSE', message: 'get_servers returned no data' });
    }
    for (const data of [false, 0, '']) {
      bridge(async () => ({ success: true, data }));
      await expect(runCommand('check_for_updates')).resolves.toBe(data);
    }
  });

  it('the seven no-data commands resolve with nothing whatever the data holds', async () => {
    expect([...noDataCommands].sort()).toEqual(
      ['install_connector', 'remove_client', 'remove_server', 'set_client_server_ids', 'uninstall_connector', 'update_app', 'update_client'],
    );
    for (const command of noDataCommands) {
      for (const reply of [{ success: true, data: null }, { success: true }, { success: true, data: { surprise: 1 } }]) {
        bridge(async () => reply);
        await expect(runCommand(command, { id: 'x' })).resolves.toBeUndefined();
      }
      bridge(async () => ({ success: false, error: { code: 'CONNECTOR_OP_FAILED', message: 'no file' } }));
      await expect(runCommand(command)).rejects.toMatchObject({ code: 'CONNECTOR_OP_FAILED' });
    }
  });

  it('a missing bridge is a failed invocation, not a crash', async () => {
    vi.stubGlobal('window', {});
    const error = await failure(runCommand('get_servers'));
    expect(error.code).toBe('INVOKE-FAILED');
  });
});

describe('errorMessage', () => {
  it.each([
    [new Error('boom'), 'boom'],
    [new CommandError('X', 'from the back end'), 'from the back end'],
    ['plain text', 'plain text'],
    [42, '42'],
    [undefined, 'undefined'],
  ])('%s', (value, expected) => {
    expect(errorMessage(value)).toBe(expected);
  });
});

describe('validationKey', () => {
  it.each([
    ['env.MY_KEY', 'env.MYKEY'],
    ['env.log_level', 'env.logLevel'],
    ['env.A__b', 'env.AB'],
    ['env.TRAILING_', 'env.TRAILING'],
    ['env._x', 'env.X'],
    ['env.PATH', 'env.PATH'],
    ['client_id', 'clientId'],
  ])('%s -> %s', (field, key) => expect(validationKey(field)).toBe(key));
});
