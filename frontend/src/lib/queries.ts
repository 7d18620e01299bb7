import { QueryClient, queryOptions, useMutation, useQueryClient } from '@tanstack/react-query';
import { create } from 'zustand';
import { invokeCommand, runCommand } from './ipc';
import { toastError, toastSuccess } from './toast';
import type {
  ClientRecord,
  DiscoveredOnServer,
  ServerFormData,
  ServerRecord,
  ServerTemplateRecord,
  SystemEvent,
  UpdateInfo,
} from './types';

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, staleTime: 30_000, refetchOnWindowFocus: false },
      mutations: { retry: false },
    },
  });
}

export const eventsQuery = queryOptions({
  queryKey: ['events'],
  queryFn: () => runCommand<SystemEvent[]>('get_system_events', { limit: 200 }),
  // Polls only while the page is visible: a hidden page skips the ticks.
  refetchInterval: 5_000,
  refetchIntervalInBackground: false,
});

export const serversQuery = queryOptions({
  queryKey: ['servers'],
  queryFn: async () => (await runCommand<{ servers: ServerRecord[] }>('get_servers')).servers,
  // Comparing a refetched catalogue with the old one walks every discovered item (megabytes with
  // many servers) after each save or removal; the lists that show it compare only what they show.
  structuralSharing: false,
});

export const serverTemplatesQuery = queryOptions({
  queryKey: ['server-templates'],
  queryFn: async () => (await runCommand<{ templates: ServerTemplateRecord[] }>('get_server_templates')).templates,
  staleTime: Infinity,
});

export const clientsQuery = queryOptions({
  queryKey: ['clients'],
  queryFn: async () => (await runCommand<{ clients: ClientRecord[] }>('scan_clients')).clients,
});

export const clientServerIdsQuery = (id: string) =>
  queryOptions({
    queryKey: ['clients', id, 'servers'],
    queryFn: async () => (await runCommand<{ serverIds: string[] }>('get_client_server_ids', { id })).serverIds,
    enabled: id !== '',
  });

// The last update check's failure, kept until a check succeeds: the query forgets its error as soon as a
// query without data is fetched again, and the failure must stay on screen while the next check runs.
export const useUpdateCheckFailure = create<{ failure: unknown }>(() => ({ failure: null }));

export const updateCheckQuery = queryOptions({
  queryKey: ['updates', 'check'],
  queryFn: async () => {
    try {
      const info = await runCommand<UpdateInfo>('check_for_updates');
      useUpdateCheckFailure.setState({ failure: null });
      return info;
    } catch (failure) {
      useUpdateCheckFailure.setState({ failure });
      throw failure;
    }
  },
  staleTime: 900_000,
});

export const appVersionQuery = queryOptions({
  queryKey: ['app-version'],
  queryFn: () => invokeCommand<string>('shell:app.version'),
  staleTime: Infinity,
});

export function useSaveServerMutation() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: ({ id, form }: { id?: string; form: ServerFormData }) =>
      runCommand<{ id: string }>('save_server', { request: id === undefined ? { form } : { id, form } }),
    onSuccess: async (_data, { id }) => {
      await qc.invalidateQueries({ queryKey: ['servers'] });
      toastSuccess(id === undefined ? 'Server added' : 'Server updated');
    },
  });
}

export function useRemoveServerMutation() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (server: ServerRecord) => runCommand('remove_server', { id: server.id }),
    onSuccess: async (_data, server) => {
      await qc.invalidateQueries({ queryKey: ['servers'] });
      toastSuccess('Server removed', server.name);
    },
    onError: (error) => toastError('Could not remove server', error),
  });
}

export function useDiscoverResourcesMutation() {
  return useMutation({
    mutationFn: async (form: ServerFormData) =>
      (await runCommand<{ discovered: DiscoveredOnServer }>('discover_resources', { request: { form } })).discovered,
  });
}

export function useScanClientsMutation() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async () => (await runCommand<{ clients: ClientRecord[] }>('scan_clients')).clients,
    onSuccess: (clients) => {
      qc.setQueryData(clientsQuery.queryKey, clients);
      const count = clients.length;
      toastSuccess('Client scan complete', `${count} ${count === 1 ? 'client' : 'clients'} found`);
    },
    onError: (error) => toastError('Could not scan clients', error),
  });
}

export function useUpdateClientMutation(client: ClientRecord) {
  const qc = useQueryClient();
  const refresh = () =>
    Promise.all([
      qc.invalidateQueries({ queryKey: ['clients'] }),
      qc.invalidateQueries({ queryKey: ['clients', client.id, 'servers'] }),
    ]);
  return useMutation({
    mutationFn: async ({ form, serverIds }: { form: { name: string }; serverIds: string[] }) => {
      await runCommand('update_client', { id: client.id, form });
      await runCommand('set_client_server_ids', { request: { clientId: client.id, serverIds } });
    },
    onSuccess: async () => {
      toastSuccess('Client updated');
      await refresh();
    },
    onError: async () => {
      await refresh();
    },
  });
}

export function useRemoveClientMutation() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (client: ClientRecord) => runCommand('remove_client', { id: client.id }),
    onSuccess: async (_data, client) => {
      await qc.invalidateQueries({ queryKey: ['clients'] });
      qc.removeQueries({ queryKey: ['clients', client.id, 'servers'] });
      toastSuccess('Client removed', client.name);
    },
    onError: (error) => toastError('Could not remove client', error),
  });
}

export type ConnectorAction = 'install' | 'uninstall';

export function useConnectorMutation(client: ClientRecord) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (action: ConnectorAction) => runCommand(`${action}_connector`, { id: client.id }),
    onSuccess: async (_data, action) => {
      await qc.invalidateQueries({ queryKey: ['clients'] });
      toastSuccess(action === 'install' ? 'Connector installed' : 'Connector uninstalled', client.name);
    },
    onError: (error, action) => toastError(`Could not ${action} connector`, error),
  });
}

export function useUpdateAppMutation() {
  return useMutation({
    mutationFn: () => runCommand('update_app'),
    onError: (error) => toastError('Could not install update', error),
  });
}
