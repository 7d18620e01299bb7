export interface Tool { name: string; description?: string | null; inputSchema?: unknown }
export interface PromptArgument { name: string; description?: string | null; required?: boolean | null }
export interface Prompt { name: string; description?: string | null; arguments?: PromptArgument[] | null }
export interface Resource { name: string; description?: string | null; uri: string }
export interface ResourceTemplate { name: string; description?: string | null; uriTemplate: string }

export interface DiscoveredOnServer {
  tools: Tool[];
  prompts: Prompt[];
  resources: Resource[];
  resourceTemplates: ResourceTemplate[];
  capabilities: Record<string, unknown>;
}

export type Env = Record<string, string>;

export interface ServerRecord {
  id: string;
  name: string;
  transport: string;
  createdAt: number;
  updatedAt: number;
  command: string | null;
  env: Env | null;
  url: string | null;
  description: string | null;
  discovered: DiscoveredOnServer | null;
  templateKey: string | null;
}

export interface ServerTemplateRecord {
  key: string;
  name: string;
  description: string;
  transport: string;
  command: string | null;
  env: string | null;
  url: string | null;
}

export interface ServerFormData {
  name: string;
  description?: string | null;
  transport: string;
  command?: string | null;
  env?: Env | null;
  url?: string | null;
  templateKey?: string | null;
  discovered: DiscoveredOnServer;
}

export interface ClientRecord {
  id: string;
  name: string;
  status: string;
  configPath: string;
  createdAt: number;
  updatedAt: number;
  templateKey?: string | null;
}

export interface SystemEvent {
  id: string;
  source: string;
  eventType: string;
  payload?: string | null;
}

export interface UpdateInfo {
  hasUpdate: boolean;
  availableVersion: string;
  currentVersion: string;
  releaseDate: string;
  releaseNotes: string;
}

export function emptyDiscovery(): DiscoveredOnServer {
  return { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} };
}

export function itemCount(d: DiscoveredOnServer | null | undefined): number {
  return d ? d.tools.length + d.prompts.length + d.resources.length + d.resourceTemplates.length : 0;
}

export function parseTemplateEnv(text: string | null | undefined): Env | undefined {
  if (!text) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const env: Env = {};
  for (const [k, v] of Object.entries(value)) if (typeof v === 'string') env[k] = v;
  return env;
}
