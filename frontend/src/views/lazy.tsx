import { lazy, type ComponentType } from 'react';

// The details pane's views and the update dialog load on demand, so the first screen parses and runs
// only the sidebar and the overview. Their files are fetched once the first screen is up.
//
// React's `lazy` suspends on any promise, even one already settled, and then holds the loaded view back
// for some 300 ms to space out what it reveals: the first view opened stood empty that long. A module
// that is here already is therefore handed over through a `then` that answers at once, and its views
// render in the same pass as the click.
function onDemand<M>(load: () => Promise<M>) {
  let loaded: M | undefined;
  const request = () => load().then((module) => (loaded = module));
  const view = <P extends object>(pick: (module: M) => ComponentType<P>) =>
    lazy(() => {
      if (loaded === undefined) return request().then((module) => ({ default: pick(module) }));
      const ready = { default: pick(loaded) };
      return { then: (resolve: (value: typeof ready) => void) => resolve(ready) } as unknown as Promise<typeof ready>;
    });
  return { request, view };
}

const servers = onDemand(() => import('./servers'));
const clients = onDemand(() => import('./clients'));
const settings = onDemand(() => import('./settings'));
const eventDetail = onDemand(() => import('./event-detail'));

export const ServerDetailView = servers.view((m) => m.ServerDetailView);
export const ServerForm = servers.view((m) => m.ServerForm);
export const ClientDetailView = clients.view((m) => m.ClientDetailView);
export const ClientEditForm = clients.view((m) => m.ClientEditForm);
export const EventDetailView = eventDetail.view((m) => m.EventDetailView);
export const SettingsView = settings.view((m) => m.SettingsView);
export const UpdateDialog = settings.view((m) => m.UpdateDialog);

// From an effect of the first screen: the files are asked for once that screen has been painted (a task
// queued from the frame's callback runs after the frame). WebKitGTK has no idle callback to wait for.
export function preloadViews() {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => void Promise.all([servers, clients, settings, eventDetail].map((m) => m.request())).catch(() => {}));
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
