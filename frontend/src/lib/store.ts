import { create } from 'zustand';
import { persist, type PersistStorage, type StorageValue } from 'zustand/middleware';

export type Selection =
  | { kind: 'none' }
  | { kind: 'server'; mode: 'view'; id: string }
  | { kind: 'server'; mode: 'edit'; id: string }
  | { kind: 'server'; mode: 'create'; transport: 'stdio' | 'http'; templateKey?: string }
  | { kind: 'client'; mode: 'view'; id: string }
  | { kind: 'client'; mode: 'edit'; id: string }
  | { kind: 'event'; id: string }
  | { kind: 'settings' };

export interface Preferences {
  leftSidebarCollapsed: boolean;
  serversExpanded: boolean;
  clientsExpanded: boolean;
  eventsExpanded: boolean;
  templatesExpanded: boolean;
  checkForUpdatesOnStartup: boolean;
}

export interface UiState extends Preferences {
  selection: Selection;
  select(selection: Selection): void;
  closeDetails(): void;
  toggleLeftSidebar(): void;
  setServersExpanded(open: boolean): void;
  setClientsExpanded(open: boolean): void;
  setEventsExpanded(open: boolean): void;
  setTemplatesExpanded(open: boolean): void;
  setCheckForUpdatesOnStartup(on: boolean): void;
}

export const storeKey = 'corvallen-ui';
export const storeVersion = 1;

// An unreadable item counts as absent, so that loading always finishes and the page
// never stays on its start placeholder; unreachable storage keeps the state in memory.
const storage: PersistStorage<Preferences> = {
  getItem(name) {
    try {
      const text = localStorage.getItem(name);
      return text === null ? null : (JSON.parse(text) as StorageValue<Preferences>);
    } catch {
      return null;
    }
  },
  setItem(name, value) {
    try {
      localStorage.setItem(name, JSON.stringify(value));
    } catch (error) {
      console.warn(`Could not store the UI preferences: ${String(error)}`);
    }
  },
  removeItem(name) {
    try {
      localStorage.removeItem(name);
    } catch {
      // nothing stored, nothing to remove
    }
  },
};

export const useUiStore = create<UiState>()(
  persist(
    (set) => ({
      selection: { kind: 'none' },
      leftSidebarCollapsed: false,
      serversExpanded: true,
      clientsExpanded: true,
      eventsExpanded: true,
      templatesExpanded: true,
      checkForUpdatesOnStartup: true,
      select: (selection) => set({ selection }),
      closeDetails: () => set({ selection: { kind: 'none' } }),
      toggleLeftSidebar: () => set((s) => ({ leftSidebarCollapsed: !s.leftSidebarCollapsed })),
      setServersExpanded: (serversExpanded) => set({ serversExpanded }),
      setClientsExpanded: (clientsExpanded) => set({ clientsExpanded }),
      setEventsExpanded: (eventsExpanded) => set({ eventsExpanded }),
      setTemplatesExpanded: (templatesExpanded) => set({ templatesExpanded }),
      setCheckForUpdatesOnStartup: (checkForUpdatesOnStartup) => set({ checkForUpdatesOnStartup }),
    }),
    {
      name: storeKey,
      version: storeVersion,
      storage,
      skipHydration: true,
      partialize: (s): Preferences => ({
        leftSidebarCollapsed: s.leftSidebarCollapsed,
        serversExpanded: s.serversExpanded,
        clientsExpanded: s.clientsExpanded,
        eventsExpanded: s.eventsExpanded,
        templatesExpanded: s.templatesExpanded,
        checkForUpdatesOnStartup: s.checkForUpdatesOnStartup,
      }),
    },
  ),
);
