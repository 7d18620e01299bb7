import { useQuery, type UseQueryResult } from '@tanstack/react-query';
import {
  ArrowRight,
  Box,
  Cable,
  ChevronRight,
  ChevronsLeft,
  ChevronsRight,
  CirclePlus,
  LayoutTemplate,
  RefreshCw,
  Settings,
  type LucideIcon,
} from 'lucide-react';
import { memo, Suspense, useEffect, useLayoutEffect, useState, type ReactNode } from 'react';
import { clientsQuery, serversQuery, serverTemplatesQuery, useScanClientsMutation } from '../lib/queries';
import { useUiStore, type Selection } from '../lib/store';
import { mergeClassNames } from '../lib/utils';
import { Badge } from '../components/ui/badge';
import { Button } from '../components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../components/ui/card';
import { Collapsible, CollapsibleContent, EmptyState, ErrorState, LoadingState } from '../components/ui/misc';
import { ClientStatusDot } from '../components/ui/status-dot';
import { EventsCard } from './events';
import { ClientDetailView, ClientEditForm, EventDetailView, preloadViews, ServerDetailView, ServerForm, SettingsView, UpdateDialog } from './lazy';

const addStdioServer: () => Selection = () => ({ kind: 'server', mode: 'create', transport: 'stdio' });

export function MainLayout() {
  const [loaded, setLoaded] = useState(() => useUiStore.persist.hasHydrated());
  // Before the first paint: local storage answers at once, so the stored layout is what shows first.
  useLayoutEffect(() => {
    const stop = useUiStore.persist.onFinishHydration(() => setLoaded(true));
    void useUiStore.persist.rehydrate();
    return stop;
  }, []);
  const detailsOpen = useUiStore((s) => s.selection.kind !== 'none');
  useEffect(preloadViews, []);
  if (!loaded) {
    return <div className="flex h-screen items-center justify-center font-mono text-sm text-muted-foreground">Starting corvallen…</div>;
  }
  return (
    <div className="flex h-screen min-w-[760px] overflow-hidden">
      <Sidebar />
      <OverviewPanel />
      {detailsOpen ? <DetailsPane /> : null}
      <Suspense fallback={null}>
        <UpdateDialog />
      </Suspense>
    </div>
  );
}

function LogoMark() {
  return (
    <div aria-hidden="true" className="flex size-7 shrink-0 items-center justify-center rounded-md bg-primary text-xs font-bold text-primary-foreground">
      C
    </div>
  );
}

function Sidebar() {
  const collapsed = useUiStore((s) => s.leftSidebarCollapsed);
  const toggle = useUiStore((s) => s.toggleLeftSidebar);
  const select = useUiStore((s) => s.select);
  if (collapsed) {
    return (
      <aside className="flex w-14 shrink-0 flex-col items-center gap-3 border-r bg-sidebar py-3 text-sidebar-foreground">
        <LogoMark />
        <nav aria-label="Primary" className="flex flex-col items-center gap-1">
          <Button variant="ghost" size="icon-sm" aria-label="Add server" title="Add server" onClick={() => select(addStdioServer())}>
            <CirclePlus />
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="Settings" title="Settings" onClick={() => select({ kind: 'settings' })}>
            <Settings />
          </Button>
        </nav>
        <Button className="mt-auto" variant="ghost" size="icon-sm" aria-label="Expand sidebar" title="Expand sidebar" onClick={toggle}>
          <ChevronsRight />
        </Button>
      </aside>
    );
  }
  return (
    <aside className="flex w-72 shrink-0 flex-col border-r bg-sidebar text-sidebar-foreground">
      <div className="flex h-14 shrink-0 items-center gap-2 border-b px-3">
        <LogoMark />
        <span className="font-mono text-sm font-semibold">corvallen</span>
        <Button className="ml-auto" variant="ghost" size="icon-sm" aria-label="Collapse sidebar" title="Collapse sidebar" onClick={toggle}>
          <ChevronsLeft />
        </Button>
      </div>
      <nav aria-label="Entities" className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-2">
        <ServersGroup />
        <ClientsGroup />
      </nav>
      <div className="border-t p-2">
        <Button variant="ghost" className="w-full justify-start" onClick={() => select({ kind: 'settings' })}>
          <Settings />
          Settings
        </Button>
      </div>
    </aside>
  );
}

interface Entry {
  id: string;
  name: string;
  status?: string;
}

// A sidebar group: header with its count and action, then the list's loading, failed, empty or filled body.
function SidebarGroup<T extends Entry>({
  open,
  onOpenChange,
  icon: Icon,
  label,
  action,
  query,
  kind,
  texts,
  Dot,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  icon: LucideIcon;
  label: string;
  action: ReactNode;
  query: UseQueryResult<T[]>;
  kind: 'server' | 'client';
  texts: { loading: string; failed: string; empty: string };
  Dot: (props: { status: string | undefined }) => ReactNode;
}) {
  // This group's open entry only: a selection elsewhere leaves its rows as they are.
  const current = useUiStore((s) => currentId(s.selection, kind));
  const shown = useRowsShown(open ? (query.data?.length ?? 0) : 0);
  return (
    <Collapsible open={open} onOpenChange={onOpenChange}>
      <div className="flex items-center gap-1">
        <Button variant="ghost" size="sm" className="flex-1 justify-start" aria-expanded={open} onClick={() => onOpenChange(!open)}>
          <ChevronRight className={mergeClassNames('transition-transform', open && 'rotate-90')} />
          <Icon />
          {label}
          <span className="ml-auto text-xs text-muted-foreground tabular-nums">{query.data?.length ?? 0}</span>
        </Button>
        {action}
      </div>
      <CollapsibleContent className="flex flex-col gap-0.5 pl-6">
        {query.isPending ? (
          <LoadingState label={texts.loading} />
        ) : query.isError ? (
          <ErrorState message={texts.failed} onRetry={() => void query.refetch()} />
        ) : query.data.length === 0 ? (
          <p className="px-2 py-1 text-xs text-muted-foreground">{texts.empty}</p>
        ) : (
          query.data
            .slice(0, shown)
            .map((entry) => (
              <SidebarRow
                key={entry.id}
                kind={kind}
                id={entry.id}
                name={entry.name}
                status={entry.status}
                current={entry.id === current}
                Dot={Dot}
              />
            ))
        )}
      </CollapsibleContent>
    </Collapsible>
  );
}

function currentId(selection: Selection, kind: 'server' | 'client'): string | null {
  return selection.kind === kind && 'id' in selection ? selection.id : null;
}

function SidebarEntry({ current, onClick, children }: { current: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <Button
      variant="ghost"
      className="h-8 w-full justify-start px-2 font-normal aria-[current=true]:bg-sidebar-accent aria-[current=true]:text-sidebar-accent-foreground"
      aria-current={current ? 'true' : undefined}
      onClick={onClick}
    >
      {children}
    </Button>
  );
}

// One row of a group's list. Its props are plain values, so a refetch, a selection change or more
// rows arriving re-render only the rows whose own values changed.
const SidebarRow = memo(function SidebarRow({
  kind,
  id,
  name,
  status,
  current,
  Dot,
}: {
  kind: 'server' | 'client';
  id: string;
  name: string;
  status: string | undefined;
  current: boolean;
  Dot: (props: { status: string | undefined }) => ReactNode;
}) {
  const select = useUiStore((s) => s.select);
  return (
    <SidebarEntry current={current} onClick={() => select({ kind, mode: 'view', id })}>
      <Dot status={status} />
      <span className="truncate">{name}</span>
    </SidebarEntry>
  );
});

// Rows rendered at first and added per later step: a large catalogue shows its first screens at
// once instead of holding the page until every row exists.
const kFirstRows = 60;
const kRowsPerStep = 250;

function useRowsShown(total: number): number {
  const [shown, setShown] = useState(kFirstRows);
  useEffect(() => {
    if (shown >= total) return;
    const timer = setTimeout(() => setShown((n) => n + kRowsPerStep), 0);
    return () => clearTimeout(timer);
  }, [shown, total]);
  return Math.min(shown, total);
}

function ServerDot() {
  return <span aria-hidden="true" className="size-2 shrink-0 rounded-full bg-emerald-500" />;
}

function ClientDot({ status }: { status: string | undefined }) {
  return <ClientStatusDot status={status ?? ''} showWord={false} />;
}

function ServersGroup() {
  const query = useQuery(serversQuery);
  const open = useUiStore((s) => s.serversExpanded);
  const setOpen = useUiStore((s) => s.setServersExpanded);
  const select = useUiStore((s) => s.select);
  return (
    <SidebarGroup
      open={open}
      onOpenChange={setOpen}
      icon={Box}
      label="Servers"
      query={query}
      kind="server"
      texts={{ loading: 'Loading…', failed: 'Servers unavailable', empty: 'No servers yet' }}
      Dot={ServerDot}
      action={
        <Button variant="ghost" size="icon-sm" aria-label="Add server" title="Add server" onClick={() => select(addStdioServer())}>
          <CirclePlus />
        </Button>
      }
    />
  );
}

function ClientsGroup() {
  const query = useQuery(clientsQuery);
  const scan = useScanClientsMutation();
  const open = useUiStore((s) => s.clientsExpanded);
  const setOpen = useUiStore((s) => s.setClientsExpanded);
  return (
    <SidebarGroup
      open={open}
      onOpenChange={setOpen}
      icon={Cable}
      label="Clients"
      query={query}
      kind="client"
      texts={{ loading: 'Scanning…', failed: 'Clients unavailable', empty: 'No clients detected' }}
      Dot={ClientDot}
      action={
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Scan for clients"
          title="Scan for clients"
          disabled={scan.isPending}
          onClick={() => scan.mutate()}
        >
          <RefreshCw className={scan.isPending ? 'animate-spin' : undefined} />
        </Button>
      }
    />
  );
}

function StatCard({ label, icon: Icon, query }: { label: string; icon: LucideIcon; query: UseQueryResult<unknown[]> }) {
  const value = query.isPending ? '—' : query.isError ? '!' : String(query.data?.length ?? 0);
  return (
    <Card className="flex-row items-center gap-4 px-5 py-4">
      <div className="flex size-9 shrink-0 items-center justify-center rounded-md bg-primary text-primary-foreground">
        <Icon aria-hidden="true" className="size-4" />
      </div>
      <div className="flex min-w-0 flex-col">
        <span className="text-sm break-words text-muted-foreground">{label}</span>
        <span className="text-2xl font-semibold tabular-nums" data-testid={`stat-${label}`}>
          {value}
        </span>
      </div>
    </Card>
  );
}

function OverviewPanel() {
  const servers = useQuery(serversQuery);
  const clients = useQuery(clientsQuery);
  // The open details pane leaves the column too narrow for cards side by side.
  const detailsOpen = useUiStore((s) => s.selection.kind !== 'none');
  return (
    <main className="min-w-0 flex-1 overflow-y-auto bg-muted/30">
      <div className="mx-auto flex max-w-[72rem] flex-col gap-6 p-6 lg:p-8">
        <header className="flex flex-col gap-1">
          <p className="font-mono text-xs tracking-[0.2em] text-muted-foreground uppercase">MCP control plane</p>
          <h1 className="text-2xl font-semibold">Overview</h1>
          <p className="text-sm text-muted-foreground">Manage servers, client access, and recent activity from one place.</p>
        </header>
        <section aria-label="Workspace summary" className={mergeClassNames('grid gap-4', !detailsOpen && 'sm:grid-cols-2')}>
          <StatCard label="Servers" icon={Box} query={servers} />
          <StatCard label="Detected clients" icon={Cable} query={clients} />
        </section>
        <QuickStartCard />
        <EventsCard />
      </div>
    </main>
  );
}

function QuickStartCard() {
  const query = useQuery(serverTemplatesQuery);
  const select = useUiStore((s) => s.select);
  const detailsOpen = useUiStore((s) => s.selection.kind !== 'none');
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <LayoutTemplate aria-hidden="true" className="size-4 shrink-0" />
          Quick start
        </CardTitle>
        <CardDescription>Start with a known server template or add your own endpoint.</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {query.isPending ? (
          <LoadingState label="Loading templates…" />
        ) : query.isError ? (
          <ErrorState message={query.error.message} onRetry={() => void query.refetch()} />
        ) : query.data.length === 0 ? (
          <EmptyState text="No server templates are available." />
        ) : (
          // Rows sized to their content: with automatic rows WebKit keeps a card's old height when the window is
          // resized with the pane open, and the card's text, wrapped anew, runs out of it.
          <div
            className={mergeClassNames('grid auto-rows-min gap-3', !detailsOpen && 'sm:grid-cols-2 xl:grid-cols-3')}
            data-testid="template-grid"
          >
            {query.data.map((template) => {
              const usable = template.transport === 'stdio' || template.transport === 'http';
              return (
                <button
                  key={template.key}
                  type="button"
                  disabled={!usable}
                  className="group flex min-h-32 min-w-0 flex-col gap-2 rounded-lg border bg-card p-4 text-left break-words transition-colors hover:bg-accent disabled:pointer-events-none disabled:opacity-50"
                  onClick={() =>
                    select({ kind: 'server', mode: 'create', transport: template.transport as 'stdio' | 'http', templateKey: template.key })
                  }
                >
                  <span className="flex w-full shrink-0 items-center gap-2 font-medium">
                    <span className="min-w-0">{template.name}</span>
                    <ArrowRight aria-hidden="true" className="ml-auto size-4 shrink-0 transition-transform group-hover:translate-x-0.5" />
                  </span>
                  {/* Not shrunk: in a narrow column WebKit would squeeze the clamped text to a sliver. */}
                  <span className="line-clamp-2 shrink-0 text-sm text-muted-foreground">{template.description}</span>
                  <Badge variant="secondary" className="mt-auto">
                    {template.transport.toUpperCase()}
                  </Badge>
                </button>
              );
            })}
          </div>
        )}
        <div className="flex flex-wrap gap-2 border-t pt-4">
          <Button variant="outline" onClick={() => select({ kind: 'server', mode: 'create', transport: 'stdio' })}>
            Add stdio server
          </Button>
          <Button variant="outline" onClick={() => select({ kind: 'server', mode: 'create', transport: 'http' })}>
            Add HTTP server
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}

function DetailsPane() {
  const selection = useUiStore((s) => s.selection);
  return (
    <aside
      aria-label="Details"
      className="relative z-10 w-[min(42rem,46vw)] shrink-0 border-l bg-background shadow-2xl"
    >
      <Suspense fallback={null}>
        <PaneView selection={selection} />
      </Suspense>
    </aside>
  );
}

function PaneView({ selection }: { selection: Selection }) {
  switch (selection.kind) {
    case 'server':
      if (selection.mode === 'view') return <ServerDetailView key={`view:${selection.id}`} id={selection.id} />;
      if (selection.mode === 'edit') return <ServerForm key={`edit:${selection.id}`} selection={selection} />;
      return <ServerForm key={`create:${selection.transport}:${selection.templateKey ?? 'custom'}`} selection={selection} />;
    case 'client':
      if (selection.mode === 'view') return <ClientDetailView key={`view:${selection.id}`} id={selection.id} />;
      return <ClientEditForm key={selection.id} id={selection.id} />;
    case 'event':
      return <EventDetailView id={selection.id} />;
    case 'settings':
      return <SettingsView />;
    default:
      return null;
  }
}
