import { lazy } from 'react';

// The details pane's views and the update dialog load on demand, so the first screen parses and runs
// only the sidebar and the overview. They are fetched as soon as the page is idle, so that opening one
// does not wait for its file.
const servers = () => import('./servers');
const clients = () => import('./clients');
const settings = () => import('./settings');
const eventDetail = () => import('./event-detail');

export const ServerDetailView = lazy(() => servers().then((m) => ({ default: m.ServerDetailView })));
export const ServerForm = lazy(() => servers().then((m) => ({ default: m.ServerForm })));
export const ClientDetailView = lazy(() => clients().then((m) => ({ default: m.ClientDetailView })));
export const ClientEditForm = lazy(() => clients().then((m) => ({ default: m.ClientEditForm })));
export const EventDetailView = lazy(() => eventDetail().then((m) => ({ default: m.EventDetailView })));
export const SettingsView = lazy(() => settings().then((m) => ({ default: m.SettingsView })));
export const UpdateDialog = lazy(() => settings().then((m) => ({ default: m.UpdateDialog })));

export function preloadViews() {
  const load = () => void Promise.all([servers(), clients(), settings(), eventDetail()]).catch(() => {});
  if ('requestIdleCallback' in window) window.requestIdleCallback(load, { timeout: 2000 });
  else setTimeout(load, 200);
}
