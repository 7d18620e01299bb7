import { useQuery } from '@tanstack/react-query';
import { eventTime, formatPayload } from '../lib/format';
import { eventsQuery } from '../lib/queries';
import { ErrorState, LoadingState } from '../components/ui/misc';
import { SourceBadge } from './events';
import { DetailRow, DetailsFrame } from './frame';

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
