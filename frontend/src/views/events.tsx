import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { Activity, ChevronDown, RefreshCw } from 'lucide-react';
import { eventTime } from '../lib/format';
import { eventsQuery } from '../lib/queries';
import { useUiStore } from '../lib/store';
import { mergeClassNames } from '../lib/utils';
import { Badge, type BadgeVariant } from '../components/ui/badge';
import { Button } from '../components/ui/button';
import { Card } from '../components/ui/card';
import { Collapsible, CollapsibleContent, EmptyState, ErrorState, LoadingState } from '../components/ui/misc';

const sourceVariants: Record<string, BadgeVariant> = { Desktop: 'default', Connector: 'outline' };

export function SourceBadge({ source }: { source: string }) {
  return <Badge variant={sourceVariants[source] ?? 'secondary'}>{source}</Badge>;
}

export function EventsCard() {
  const query = useQuery(eventsQuery);
  const open = useUiStore((s) => s.eventsExpanded);
  const setOpen = useUiStore((s) => s.setEventsExpanded);
  // The open event only: opening a server or a client leaves the list as it is.
  const current = useUiStore((s) => (s.selection.kind === 'event' ? s.selection.id : null));
  const select = useUiStore((s) => s.select);
  const events = query.data ?? [];
  // Only a refresh the user asked for shows: the background poll would otherwise redraw the card each time.
  const [refreshing, setRefreshing] = useState(false);
  const refresh = () => {
    setRefreshing(true);
    void query.refetch().finally(() => setRefreshing(false));
  };
  return (
    <Card className="gap-0 py-0">
      <Collapsible open={open} onOpenChange={setOpen}>
        <div className="flex items-center gap-2 border-b px-4 py-3">
          <Activity aria-hidden="true" className="size-4 shrink-0" />
          <h2 className="font-semibold">System events</h2>
          <Badge variant="secondary" className="ml-auto tabular-nums">
            {events.length}
          </Badge>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label="Refresh events"
            title="Refresh events"
            disabled={refreshing}
            onClick={refresh}
          >
            <RefreshCw className={refreshing ? 'animate-spin' : undefined} />
          </Button>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={open ? 'Collapse events' : 'Expand events'}
            title={open ? 'Collapse events' : 'Expand events'}
            onClick={() => setOpen(!open)}
          >
            <ChevronDown className={mergeClassNames('transition-transform', !open && '-rotate-90')} />
          </Button>
        </div>
        <CollapsibleContent>
          {query.isPending ? (
            <LoadingState label="Loading events…" />
          ) : query.isError ? (
            <ErrorState message={query.error.message} onRetry={() => void query.refetch()} />
          ) : events.length === 0 ? (
            <EmptyState text="No system events have been recorded yet." />
          ) : (
            <ul aria-label="System events" className="max-h-[420px] divide-y overflow-y-auto">
              {events.map((event) => (
                <li key={event.id}>
                  <button
                    type="button"
                    className={mergeClassNames(
                      'flex w-full flex-col gap-1 px-4 py-3 text-left hover:bg-muted/60',
                      current === event.id && 'bg-muted',
                    )}
                    onClick={() => select({ kind: 'event', id: event.id })}
                  >
                    <span className="flex w-full items-center gap-2">
                      <span className="truncate text-sm font-medium">{event.eventType}</span>
                      <span className="ml-auto">
                        <SourceBadge source={event.source} />
                      </span>
                    </span>
                    <span className="text-xs text-muted-foreground">{eventTime(event.id)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </CollapsibleContent>
      </Collapsible>
    </Card>
  );
}
