import { useQuery, type UseQueryResult } from '@tanstack/react-query';
import { Plug, PlugZap } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { formatTimestamp } from '../lib/format';
import { CommandError } from '../lib/ipc';
import {
  clientServerIdsQuery,
  clientsQuery,
  serversQuery,
  useConnectorMutation,
  useRemoveClientMutation,
  useUpdateClientMutation,
} from '../lib/queries';
import { toastError } from '../lib/toast';
import { useUiStore } from '../lib/store';
import type { ClientRecord, ServerRecord } from '../lib/types';
import { identityOf } from '../lib/utils';
import { Badge } from '../components/ui/badge';
import { Button } from '../components/ui/button';
import { ErrorState, Label, LoadingState, Spinner, Switch } from '../components/ui/misc';
import { ClientStatusDot } from '../components/ui/status-dot';
import { ConfirmDialog, DetailRow, DetailsFrame, EditRemoveActions, TextField } from './frame';

function placeholderClient(id: string): ClientRecord {
  return { id, name: 'Unknown client', status: 'Error', configPath: '', createdAt: 0, updatedAt: 0 };
}

const dashedBox = 'rounded-md border border-dashed p-3 text-center text-sm text-muted-foreground';

export function ClientDetailView({ id }: { id: string }) {
  const clients = useQuery(clientsQuery);
  const servers = useQuery(serversQuery);
  const ids = useQuery(clientServerIdsQuery(id));
  const select = useUiStore((s) => s.select);
  const closeDetails = useUiStore((s) => s.closeDetails);
  const client = clients.data?.find((c) => c.id === id);
  const remove = useRemoveClientMutation();
  const connector = useConnectorMutation(client ?? placeholderClient(id));
  const [confirming, setConfirming] = useState(false);

  if (clients.isPending) return <LoadingState label="Loading client…" />;
  if (clients.isError) return <ErrorState message={clients.error.message} />;
  if (!client) return <ErrorState message="This client is no longer available." onRetry={closeDetails} />;

  const associated = ids.data && servers.data ? servers.data.filter((s) => ids.data.includes(s.id)) : [];
  const configured = client.status.toLowerCase() === 'configured';
  return (
    <DetailsFrame
      title={client.name}
      description="Detected MCP client"
      actions={
        <EditRemoveActions
          name={client.name}
          onEdit={() => select({ kind: 'client', mode: 'edit', id })}
          onRemove={() => setConfirming(true)}
        />
      }
      footer={
        <Button disabled={connector.isPending} onClick={() => connector.mutate(configured ? 'uninstall' : 'install')}>
          {configured ? <PlugZap /> : <Plug />}
          {configured ? 'Uninstall connector' : 'Install connector'}
        </Button>
      }
    >
      <dl>
        <DetailRow label="Status">
          <ClientStatusDot status={client.status} />
        </DetailRow>
        <DetailRow label="Configuration path">
          <code className="font-mono text-xs break-all">{client.configPath}</code>
        </DetailRow>
        <DetailRow label="Created">{formatTimestamp(client.createdAt)}</DetailRow>
        <DetailRow label="Updated">{formatTimestamp(client.updatedAt)}</DetailRow>
      </dl>
      <section className="mt-5 flex flex-col gap-3">
        <h3 className="flex items-center gap-2 text-sm font-semibold">
          Associated servers
          <Badge variant="outline">{associated.length}</Badge>
        </h3>
        {ids.isPending || servers.isPending ? (
          <LoadingState label="Loading associations…" />
        ) : ids.isError ? (
          <ErrorState message={ids.error.message} />
        ) : servers.isError ? (
          <ErrorState message={servers.error.message} />
        ) : associated.length === 0 ? (
          <p className={dashedBox}>No servers are associated with this client.</p>
        ) : (
          <div className="flex flex-wrap gap-1.5">
            {associated.map((s) => (
              <Badge key={s.id} variant="secondary">
                {s.name}
              </Badge>
            ))}
          </div>
        )}
      </section>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Remove client?"
        description={`${client.name} will be removed from Corvallen. Its application configuration will not be deleted.`}
        confirmLabel="Remove client"
        pending={remove.isPending}
        onConfirm={async () => {
          await remove.mutateAsync(client);
          closeDetails();
        }}
      />
    </DetailsFrame>
  );
}

export function ClientEditForm({ id }: { id: string }) {
  const clients = useQuery(clientsQuery);
  const servers = useQuery(serversQuery);
  const ids = useQuery(clientServerIdsQuery(id));
  const client = clients.data?.find((c) => c.id === id);
  const update = useUpdateClientMutation(client ?? placeholderClient(id));
  const [pending, setPending] = useState<{ clientId: string; serverIds: string[] } | undefined>();

  if (clients.isPending || ids.isPending) return <LoadingState label="Loading client…" />;
  if (clients.isError) return <ErrorState message={clients.error.message} />;
  if (ids.isError) return <ErrorState message={ids.error.message} />;
  if (!client) return <ErrorState message="This client is no longer available." />;

  const choice = pending?.clientId === id ? pending.serverIds : (ids.data ?? []);
  const toggle = (serverId: string, on: boolean) =>
    setPending({ clientId: id, serverIds: on ? [...choice, serverId] : choice.filter((s) => s !== serverId) });
  // A refetch that brings a different stored record starts the name afresh; the server choice stays.
  return <ClientEditFormBody key={identityOf(client)} client={client} servers={servers} choice={choice} toggle={toggle} update={update} />;
}

function ClientEditFormBody({
  client,
  servers,
  choice,
  toggle,
  update,
}: {
  client: ClientRecord;
  servers: UseQueryResult<ServerRecord[]>;
  choice: string[];
  toggle: (serverId: string, on: boolean) => void;
  update: ReturnType<typeof useUpdateClientMutation>;
}) {
  const { id } = client;
  const select = useUiStore((s) => s.select);
  const [name, setName] = useState(client.name);
  const [messages, setMessages] = useState<Record<string, string>>({});
  const [submitted, setSubmitted] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const nameMessage = messages.name ?? (submitted && name === '' ? 'Enter a client name.' : undefined);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSubmitted(true);
    if (name === '') {
      nameRef.current?.focus();
      return;
    }
    setMessages({});
    try {
      await update.mutateAsync({ form: { name }, serverIds: choice });
      useUiStore.getState().select({ kind: 'client', mode: 'view', id });
    } catch (error) {
      if (error instanceof CommandError && error.validation) setMessages(error.validation);
      toastError('Could not update client', error);
    }
  };

  return (
    <form className="h-full" onSubmit={(e) => void submit(e)}>
      <DetailsFrame
        title={`Edit ${client.name}`}
        description="Client configuration"
        footer={
          <>
            <Button type="button" variant="outline" onClick={() => select({ kind: 'client', mode: 'view', id })}>
              Cancel
            </Button>
            <Button type="submit" disabled={update.isPending}>
              {update.isPending ? <Spinner /> : null}
              Save changes
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-5">
          <TextField id="client-name" label="Name" ref={nameRef} message={nameMessage} value={name} onChange={(e) => setName(e.target.value)} />
          <fieldset className="flex flex-col gap-3">
            <legend className="text-sm font-medium">Associated servers</legend>
            <p className="text-sm text-muted-foreground">Choose which servers this client can access through Corvallen.</p>
            {servers.isPending ? (
              <LoadingState label="Loading servers…" />
            ) : servers.isError ? (
              <ErrorState message={servers.error.message} />
            ) : servers.data.length === 0 ? (
              <p className={dashedBox}>Add a server before configuring client access.</p>
            ) : (
              <div className="divide-y rounded-md border">
                {servers.data.map((s) => (
                  <Label key={s.id} htmlFor={`client-server-${s.id}`} className="cursor-pointer justify-between px-3 py-2.5">
                    <span className="flex min-w-0 flex-col gap-1">
                      <span className="truncate">{s.name}</span>
                      <span className="text-xs font-normal text-muted-foreground">{s.transport.toUpperCase()}</span>
                    </span>
                    <Switch id={`client-server-${s.id}`} checked={choice.includes(s.id)} onCheckedChange={(on) => toggle(s.id, on)} />
                  </Label>
                ))}
              </div>
            )}
          </fieldset>
        </div>
      </DetailsFrame>
    </form>
  );
}
