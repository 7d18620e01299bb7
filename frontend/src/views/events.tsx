import { useQuery } from '@tanstack/react-query';
import { Activity, ChevronDown, RefreshCw } from 'lucide-react';
import { eventTime, formatPayload } from '../lib/format';
import { eventsQuery } from '../lib/queries';
import { useUiStore } from '../lib/store';
import { mergeClassNames } from '../lib/utils';
import { Badge, type BadgeVariant } from '../components/ui/badge';
import { Button } from '../components/ui/button';
import { Card } from '../components/ui/card';
import { Collapsible, CollapsibleContent, EmptyState, ErrorState, LoadingState } from '../components/ui/misc';
import { DetailRow, DetailsFrame } from './frame';

const sourceVariants: Record<string, BadgeVariant> = { Desktop: 'default', Connector: 'outline' };

export function SourceBadge({ source }: { source: string }) {
  return <Badge variant={sourceVariants[source] ?? 'secondary'}>{source}</Badge>;
}

export function EventsCard() {
  const query = useQuery(eventsQuery);
  const open = useUiStore((s) => s.eventsExpanded);
  const setOpen = useUiStore((s) => s.setEventsExpanded);
  const selection = useUiStore((s) => s.selection);
  const select = useUiStore((s) => s.select);
  const events = query.data ?? [];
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
            disabled={query.isFetching}
            onClick={() => void query.refetch()}
          >
            <RefreshCw className={query.isFetching ? 'animate-spin' : undefined} />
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
                      selection.kind === 'event' && selection.id === event.id && 'bg-muted',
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

export function EventDetailView({ id }: { id: string }) {
  const query = useQuery(eventsQuery);
  if (query.isPending) return <LoadingState label="Loading event…" />;
  if (query.isError) return <ErrorState message={query.error.message} />;
  const event = query.data.find((e) => e.id === id);
  if (!event) return <ErrorState message="This event is no longer in the recent event window." />;
  return (
    <DetailsFrame title={event.eventType} description="System event">
      <dl>
        <DetailRow label="Source">
          <SourceBadge source={event.source} />
        </DetailRow>
        <DetailRow label="Time">{eventTime(event.id)}</DetailRow>
        <DetailRow label="Event ID">
          <code className="font-mono text-xs break-all">{event.id}</code>
        </DetailRow>
      </dl>
      <section className="mt-5 flex flex-col gap-2">
        <h3 className="text-sm font-semibold">Payload</h3>
        <pre className="max-h-[520px] overflow-auto rounded-md border bg-muted p-3 font-mono text-xs">
          {formatPayload(event.payload)}
        </pre>
      </section>
    </DetailsFrame>
  );
}
