import { useQuery } from '@tanstack/react-query';
import { Braces, FileText, MessageSquare, Plus, Search, Trash2, Wrench } from 'lucide-react';
import { memo, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { formatTimestamp } from '../lib/format';
import { CommandError, validationKey } from '../lib/ipc';
import {
  serversQuery,
  serverTemplatesQuery,
  useDiscoverResourcesMutation,
  useRemoveServerMutation,
  useSaveServerMutation,
} from '../lib/queries';
import { toastError, toastInfo, toastSuccess } from '../lib/toast';
import { useUiStore, type Selection } from '../lib/store';
import { identityOf } from '../lib/utils';
import {
  emptyDiscovery,
  itemCount,
  parseTemplateEnv,
  type DiscoveredOnServer,
  type Env,
  type ServerFormData,
  type ServerRecord,
  type ServerTemplateRecord,
} from '../lib/types';
import { Accordion, AccordionContent, AccordionItem, AccordionTrigger } from '../components/ui/accordion';
import { Badge } from '../components/ui/badge';
import { Button } from '../components/ui/button';
import { ErrorState, Input, Label, LoadingState, Separator, Spinner, Textarea } from '../components/ui/misc';
import { ConfirmDialog, DetailRow, DetailsFrame, EditRemoveActions, FieldMessage, TextField } from './frame';

function schemaText(schema: unknown): string {
  try {
    return JSON.stringify(schema, null, 2) ?? 'Schema unavailable';
  } catch {
    return 'Schema unavailable';
  }
}

function ItemCard({ name, description, children }: { name: string; description?: string | null; children?: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5 rounded-md border p-3">
      <span className="font-mono text-sm">{name}</span>
      {description ? <p className="text-xs text-muted-foreground">{description}</p> : null}
      {children}
    </div>
  );
}

// Memoized, as is the environment editor: typing in the form's other fields leaves both as they are.
export const CapabilityList = memo(function CapabilityList({ discovered }: { discovered: DiscoveredOnServer | null | undefined }) {
  if (!discovered) return <p className="text-sm text-muted-foreground">Not discovered yet.</p>;
  if (itemCount(discovered) === 0) return <p className="text-sm text-muted-foreground">No resources discovered yet.</p>;
  const groups = [
    {
      key: 'tools',
      label: 'Tools',
      Icon: Wrench,
      items: discovered.tools.map((t) => (
        <ItemCard key={t.name} name={t.name} description={t.description}>
          <pre className="max-h-60 overflow-auto rounded-md bg-muted p-2 font-mono text-xs">{schemaText(t.inputSchema)}</pre>
        </ItemCard>
      )),
    },
    {
      key: 'prompts',
      label: 'Prompts',
      Icon: MessageSquare,
      items: discovered.prompts.map((p) => (
        <ItemCard key={p.name} name={p.name} description={p.description}>
          {p.arguments?.length ? (
            <div className="flex flex-wrap gap-1">
              {p.arguments.map((a) => (
                <Badge key={a.name} variant="secondary">
                  {a.name}
                  {a.required ? ' *' : ''}
                </Badge>
              ))}
            </div>
          ) : null}
        </ItemCard>
      )),
    },
    {
      key: 'resources',
      label: 'Resources',
      Icon: FileText,
      items: discovered.resources.map((r) => (
        <ItemCard key={r.uri} name={r.name} description={r.description}>
          <code className="font-mono text-xs break-all">{r.uri}</code>
        </ItemCard>
      )),
    },
    {
      key: 'resourceTemplates',
      label: 'Resource templates',
      Icon: Braces,
      items: discovered.resourceTemplates.map((r) => (
        <ItemCard key={r.uriTemplate} name={r.name} description={r.description}>
          <code className="font-mono text-xs break-all">{r.uriTemplate}</code>
        </ItemCard>
      )),
    },
  ];
  return (
    <Accordion type="multiple" className="rounded-md border px-3">
      {groups.map(({ key, label, Icon, items }) => (
        <AccordionItem key={key} value={key} disabled={items.length === 0}>
          <AccordionTrigger>
            <span className="flex items-center gap-2">
              <Icon aria-hidden="true" className="size-4" />
              {label}
              <Badge variant="secondary">{items.length}</Badge>
            </span>
          </AccordionTrigger>
          <AccordionContent className="flex flex-col gap-2">{items}</AccordionContent>
        </AccordionItem>
      ))}
    </Accordion>
  );
});

export function ServerDetailView({ id }: { id: string }) {
  const query = useQuery(serversQuery);
  const select = useUiStore((s) => s.select);
  const closeDetails = useUiStore((s) => s.closeDetails);
  const remove = useRemoveServerMutation();
  const [confirming, setConfirming] = useState(false);
  if (query.isPending) return <LoadingState label="Loading server…" />;
  if (query.isError) return <ErrorState message={query.error.message} />;
  const server = query.data.find((s) => s.id === id);
  if (!server) return <ErrorState message="This server no longer exists." onRetry={closeDetails} />;
  const envNames = Object.keys(server.env ?? {});
  return (
    <DetailsFrame
      title={server.name}
      description={server.description || undefined}
      actions={
        <EditRemoveActions
          name={server.name}
          onEdit={() => select({ kind: 'server', mode: 'edit', id })}
          onRemove={() => setConfirming(true)}
        />
      }
    >
      <dl>
        <DetailRow label="Transport">
          <Badge variant="secondary">{server.transport.toUpperCase()}</Badge>
        </DetailRow>
        {server.command ? (
          <DetailRow label="Command">
            <code className="block rounded-md bg-muted p-2 font-mono text-xs break-all">{server.command}</code>
          </DetailRow>
        ) : null}
        {server.url ? (
          <DetailRow label="URL">
            <code className="block rounded-md bg-muted p-2 font-mono text-xs break-all">{server.url}</code>
          </DetailRow>
        ) : null}
        {envNames.length > 0 ? (
          <DetailRow label="Environment">
            <span className="flex flex-wrap gap-1">
              {envNames.map((name) => (
                <code key={name} className="rounded bg-muted px-1.5 py-0.5 font-mono text-xs">
                  {name}
                </code>
              ))}
            </span>
          </DetailRow>
        ) : null}
        <DetailRow label="Created">{formatTimestamp(server.createdAt)}</DetailRow>
        <DetailRow label="Updated">{formatTimestamp(server.updatedAt)}</DetailRow>
      </dl>
      <section className="mt-5 flex flex-col gap-3">
        <h3 className="flex items-center gap-2 text-sm font-semibold">
          Discovered capabilities
          <Badge variant="outline">{itemCount(server.discovered)}</Badge>
        </h3>
        <CapabilityList discovered={server.discovered} />
      </section>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Remove server?"
        description={`${server.name} will be removed from Corvallen. This cannot be undone.`}
        confirmLabel="Remove server"
        pending={remove.isPending}
        onConfirm={async () => {
          await remove.mutateAsync(server);
          closeDetails();
        }}
      />
    </DetailsFrame>
  );
}

type CreateSelection = Extract<Selection, { kind: 'server'; mode: 'create' }>;
type EditSelection = Extract<Selection, { kind: 'server'; mode: 'edit' }>;

function firstValuesFromServer(server: ServerRecord): ServerFormData {
  return {
    name: server.name,
    description: server.description,
    transport: server.transport,
    command: server.command,
    env: server.env,
    url: server.url,
    templateKey: server.templateKey,
    discovered: server.discovered ?? emptyDiscovery(),
  };
}

function firstValuesFromTemplate(template: ServerTemplateRecord): ServerFormData {
  return {
    name: template.name,
    description: template.description,
    transport: template.transport,
    command: template.command,
    env: parseTemplateEnv(template.env),
    url: template.url,
    templateKey: template.key,
    discovered: emptyDiscovery(),
  };
}

export function ServerForm({ selection }: { selection: CreateSelection | EditSelection }) {
  const servers = useQuery({ ...serversQuery, enabled: selection.mode === 'edit' });
  const withTemplate = selection.mode === 'create' && selection.templateKey !== undefined;
  const templates = useQuery({ ...serverTemplatesQuery, enabled: withTemplate });

  if (selection.mode === 'edit') {
    if (servers.isPending) return <LoadingState label="Loading server…" />;
    if (servers.isError) return <ErrorState message={servers.error.message} />;
    const server = servers.data.find((s) => s.id === selection.id);
    if (!server) return <ErrorState message="This server no longer exists." />;
    return (
      <ServerFormBody key={formKey(selection, `${server.id}:${server.updatedAt}`)} selection={selection} first={firstValuesFromServer(server)} />
    );
  }
  if (withTemplate && templates.isPending) return <LoadingState label="Loading server template…" />;
  const template = withTemplate ? templates.data?.find((t) => t.key === selection.templateKey) : undefined;
  const first: ServerFormData = template
    ? firstValuesFromTemplate(template)
    : { name: '', description: '', transport: selection.transport, discovered: emptyDiscovery() };
  return <ServerFormBody key={formKey(selection, template?.key)} selection={selection} first={first} templateName={template?.name} />;
}

// New first values (another record or template, or the same create chosen again) start a new form. A
// refetch hands over new objects for unchanged records, so the record counts by its id and last update.
function formKey(selection: Selection, source: string | undefined): string {
  return `${identityOf(selection)}:${source ?? ''}`;
}

interface EnvRow {
  key: number;
  name: string;
  value: string;
}

// The editor's rows; `touched` tells whether the form sends them or still its first env.
interface EnvEditorState {
  rows: EnvRow[];
  nextKey: number;
  touched: boolean;
}

function editorOf(env: Env | null | undefined): EnvEditorState {
  const rows = Object.entries(env ?? {}).map(([name, value], key) => ({ key, name, value }));
  return { rows, nextKey: rows.length, touched: false };
}


function envOf(rows: EnvRow[]): Env | undefined {
  const named = rows.filter((r) => r.name.trim() !== '');
  if (named.length === 0) return undefined;
  const env: Env = {};
  for (const r of named) env[r.name] = r.value;
  return env;
}

function withField(values: ServerFormData, key: 'command' | 'url' | 'env', value: unknown): ServerFormData {
  const next: ServerFormData = { ...values };
  if (value === undefined || value === '') delete next[key];
  else (next as unknown as Record<string, unknown>)[key] = value;
  return next;
}

function ServerFormBody({
  selection,
  first,
  templateName,
}: {
  selection: CreateSelection | EditSelection;
  first: ServerFormData;
  templateName?: string;
}) {
  const editing = selection.mode === 'edit';
  const select = useUiStore((s) => s.select);
  const closeDetails = useUiStore((s) => s.closeDetails);
  const save = useSaveServerMutation();
  const discover = useDiscoverResourcesMutation();
  const [fields, setFields] = useState<ServerFormData>(() => withField(first, 'env', undefined));
  const [editor, setEditor] = useState<EnvEditorState>(() => editorOf(first.env));
  const [messages, setMessages] = useState<Record<string, string>>({});
  // The web view's own refusal of a URL, which WebKitGTK shows nowhere; it holds while that URL stands.
  const [urlRefusal, setUrlRefusal] = useState<{ url: string; message: string } | undefined>();
  const [submitted, setSubmitted] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const values = withField(fields, 'env', editor.touched ? envOf(editor.rows) : first.env);

  const ruleMessage = submitted && values.name === '' ? 'Enter a server name.' : undefined;
  const nameMessage = messages.name ?? ruleMessage;
  const stdio = values.transport === 'stdio';
  const endpoint = (stdio ? values.command : values.url) ?? '';
  const busy = save.isPending || discover.isPending;

  const changeEndpoint = (key: 'command' | 'url', text: string) => {
    const previous = values[key] ?? '';
    let nextValues = withField(fields, key, text);
    if (previous !== '' && previous !== text && itemCount(values.discovered) > 0) {
      nextValues = { ...nextValues, discovered: emptyDiscovery() };
      toastInfo('Discovery cleared', 'Discover again after changing the endpoint.');
    }
    setFields(nextValues);
  };

  const runDiscover = async () => {
    setMessages({});
    try {
      const discovered = await discover.mutateAsync(values);
      setFields((v) => ({ ...v, discovered }));
      const count = itemCount(discovered);
      toastSuccess('Discovery complete', `${count} resources found`);
    } catch (error) {
      if (error instanceof CommandError && error.validation) setMessages(error.validation);
      toastError('Could not discover server capabilities', error);
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSubmitted(true);
    if (values.name === '') {
      nameRef.current?.focus();
      return;
    }
    setMessages({});
    try {
      const reply = await save.mutateAsync({ id: editing ? selection.id : undefined, form: values });
      useUiStore.getState().select({ kind: 'server', mode: 'view', id: reply.id });
    } catch (error) {
      if (error instanceof CommandError && error.validation) setMessages(error.validation);
      toastError(editing ? 'Could not update server' : 'Could not add server', error);
    }
  };

  const cancel = () => (editing ? select({ kind: 'server', mode: 'view', id: selection.id }) : closeDetails());
  const title = editing ? `Edit ${first.name}` : templateName !== undefined ? `Add ${templateName}` : 'Add server';

  return (
    <form className="h-full" onSubmit={(e) => void submit(e)}>
      <DetailsFrame
        title={title}
        description={
          <>
            {`${values.transport.toUpperCase()} server`}
            <FieldMessage>{messages.transport}</FieldMessage>
          </>
        }
        footer={
          <>
            <Button type="button" variant="outline" onClick={cancel}>
              Cancel
            </Button>
            <Button type="submit" disabled={busy}>
              {save.isPending ? <Spinner /> : null}
              {editing ? 'Save changes' : 'Add server'}
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-5">
          <TextField
            id="server-name"
            label="Name"
            ref={nameRef}
            message={nameMessage}
            value={values.name}
            onChange={(e) => setFields({ ...fields, name: e.target.value })}
          />
          <div className="flex flex-col gap-2">
            <Label htmlFor="server-description">Description</Label>
            <Textarea
              id="server-description"
              rows={3}
              value={values.description ?? ''}
              onChange={(e) => setFields({ ...fields, description: e.target.value })}
            />
          </div>
          <Separator />
          {stdio ? (
            <>
              <TextField
                id="server-command"
                label="Command"
                className="font-mono"
                placeholder="npx -y @modelcontextprotocol/server-example"
                message={messages.command}
                value={values.command ?? ''}
                onChange={(e) => changeEndpoint('command', e.target.value)}
              />
              <EnvironmentEditor state={editor} messages={messages} onChange={setEditor} />
            </>
          ) : (
            <TextField
              id="server-url"
              label="URL"
              type="url"
              className="font-mono"
              placeholder="https://example.com/mcp"
              message={messages.url ?? (urlRefusal?.url === (values.url ?? '') ? urlRefusal.message : undefined)}
              value={values.url ?? ''}
              onInvalid={(e) => setUrlRefusal({ url: values.url ?? '', message: e.currentTarget.validationMessage })}
              onChange={(e) => changeEndpoint('url', e.target.value)}
            />
          )}
          <Separator />
          <section className="flex flex-col gap-3">
            <div className="flex items-start justify-between gap-4">
              <div className="flex flex-col gap-1">
                <h3 className="text-sm font-semibold">Capabilities</h3>
                <p className="text-sm text-muted-foreground">
                  Connect once to inspect the tools and resources this server exposes.
                </p>
              </div>
              <Button
                type="button"
                variant="outline"
                disabled={discover.isPending || endpoint === ''}
                onClick={() => void runDiscover()}
              >
                {discover.isPending ? <Spinner /> : <Search />}
                Discover
              </Button>
            </div>
            <FieldMessage>{messages._form}</FieldMessage>
            <CapabilityList discovered={values.discovered} />
          </section>
        </div>
      </DetailsFrame>
    </form>
  );
}

const EnvironmentEditor = memo(function EnvironmentEditor({
  state,
  messages,
  onChange,
}: {
  state: EnvEditorState;
  messages: Record<string, string>;
  onChange: (state: EnvEditorState) => void;
}) {
  const { rows, nextKey } = state;
  const change = (next: EnvRow[], added = 0) => onChange({ rows: next, nextKey: nextKey + added, touched: true });
  const update = (key: number, patch: Partial<EnvRow>) => change(rows.map((r) => (r.key === key ? { ...r, ...patch } : r)));
  return (
    // A labelled group rather than a fieldset: WebKit lays a fieldset's legend out differently before and
    // after the first re-render, which moved everything below the editor.
    <div role="group" aria-labelledby="server-env-legend" className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-2">
        <span id="server-env-legend" className="text-sm font-medium">
          Environment variables
        </span>
        <Button type="button" variant="outline" size="sm" onClick={() => change([...rows, { key: nextKey, name: '', value: '' }], 1)}>
          <Plus />
          Add variable
        </Button>
      </div>
      {rows.length === 0 ? (
        <p className="rounded-md border border-dashed p-3 text-center text-sm text-muted-foreground">No environment variables.</p>
      ) : (
        rows.map((row) => {
          const message = row.name.trim() === '' ? undefined : messages[validationKey(`env.${row.name}`)];
          return (
            <div key={row.key} className="flex flex-col gap-1">
              <div className="flex items-center gap-2">
                <Input
                  aria-label="Environment variable name"
                  aria-invalid={message ? true : undefined}
                  placeholder="VARIABLE_NAME"
                  className="font-mono"
                  value={row.name}
                  onChange={(e) => update(row.key, { name: e.target.value.toUpperCase() })}
                />
                <Input
                  type="password"
                  aria-label="Environment variable value"
                  aria-invalid={message ? true : undefined}
                  placeholder="Value"
                  value={row.value}
                  onChange={(e) => update(row.key, { value: e.target.value })}
                />
                <Button
                  type="button"
                  variant="ghost"
                  size="icon-sm"
                  aria-label="Remove environment variable"
                  title="Remove environment variable"
                  onClick={() => change(rows.filter((r) => r.key !== row.key))}
                >
                  <Trash2 />
                </Button>
              </div>
              <FieldMessage>{message}</FieldMessage>
            </div>
          );
        })
      )}
    </div>
  );
});
