import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.has(k) ? this.items.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, String(v));
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

const key = 'corvallen-ui';
const defaults = {
  leftSidebarCollapsed: false,
  serversExpanded: true,
  clientsExpanded: true,
  eventsExpanded: true,
  templatesExpanded: true,
  checkForUpdatesOnStartup: true,
};
const changed = { ...defaults, leftSidebarCollapsed: true, eventsExpanded: false, checkForUpdatesOnStartup: false };

let storage: MemoryStorage;

// A fresh module per test: the store is created once per page.
async function freshStore() {
  vi.resetModules();
  return (await import('../../src/lib/store')).useUiStore;
}

async function rehydrated(item?: string) {
  if (item !== undefined) storage.setItem(key, item);
  const store = await freshStore();
  const finished = vi.fn();
  store.persist.onFinishHydration(finished);
  await store.persist.rehydrate();
  expect(store.persist.hasHydrated()).toBe(true);
  expect(finished).toHaveBeenCalledTimes(1);
  return store;
}

const preferences = (state: object) =>
  Object.fromEntries(Object.keys(defaults).map((k) => [k, (state as Record<string, unknown>)[k]]));

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
});
afterEach(() => vi.unstubAllGlobals());

describe('UiStore persistence', () => {
  it('does not read storage before rehydrate, then takes the stored flags', async () => {
    storage.setItem(key, JSON.stringify({ state: changed, version: 1 }));
    const store = await freshStore();
    expect(preferences(store.getState())).toEqual(defaults);
    expect(store.persist.hasHydrated()).toBe(false);
    await store.persist.rehydrate();
    expect(preferences(store.getState())).toEqual(changed);
    expect(store.getState().selection).toEqual({ kind: 'none' });
  });

  it.each([
    ['another numeric version', JSON.stringify({ state: changed, version: 0 })],
    ['invalid JSON', '{'],
    ['JSON that is not an object', '"text"'],
  ])('%s leaves the defaults and still finishes loading', async (_name, item) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = await rehydrated(item);
    expect(preferences(store.getState())).toEqual(defaults);
    error.mockRestore();
  });

  it('a stored item without a numeric version is taken unchanged', async () => {
    const store = await rehydrated(JSON.stringify({ state: { serversExpanded: false } }));
    expect(store.getState().serversExpanded).toBe(false);
    expect(store.getState().clientsExpanded).toBe(true);
  });

  it('every change rewrites the item with the six flags and version 1, a selection change too', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = await rehydrated(JSON.stringify({ state: changed, version: 0 }));
    store.getState().toggleLeftSidebar();
    expect(JSON.parse(storage.getItem(key)!)).toEqual({ state: { ...defaults, leftSidebarCollapsed: true }, version: 1 });
    storage.removeItem(key);
    store.getState().select({ kind: 'event', id: 'e1' });
    const stored = JSON.parse(storage.getItem(key)!);
    expect(stored.version).toBe(1);
    expect(Object.keys(stored.state).sort()).toEqual(Object.keys(defaults).sort());
    expect(stored.state).not.toHaveProperty('selection');
  });

  it('the actions set their fields', async () => {
    const store = await rehydrated();
    const s = store.getState();
    s.setServersExpanded(false);
    s.setClientsExpanded(false);
    s.setEventsExpanded(false);
    s.setTemplatesExpanded(false);
    s.setCheckForUpdatesOnStartup(false);
    s.select({ kind: 'settings' });
    expect(store.getState()).toMatchObject({
      serversExpanded: false,
      clientsExpanded: false,
      eventsExpanded: false,
      templatesExpanded: false,
      checkForUpdatesOnStartup: false,
      selection: { kind: 'settings' },
    });
    store.getState().closeDetails();
    expect(store.getState().selection).toEqual({ kind: 'none' });
  });

  it('unreachable storage keeps the state in memory and warns on each change', async () => {
    vi.stubGlobal('localStorage', {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('denied');
      },
      removeItem() {
        throw new Error('denied');
      },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = await rehydrated();
    store.getState().toggleLeftSidebar();
    expect(store.getState().leftSidebarCollapsed).toBe(true);
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});
