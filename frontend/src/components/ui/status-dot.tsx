import { mergeClassNames } from '../../lib/utils';

const dotColours: Record<string, string> = {
  configured: 'bg-emerald-500',
  connected: 'bg-emerald-500',
  error: 'bg-destructive',
  disconnected: 'bg-destructive',
};

// The sidebar shows it on every client, so it lives apart from the client views, which load on demand.
export function ClientStatusDot({ status, showWord = true, className }: { status: string; showWord?: boolean; className?: string }) {
  return (
    <span className={mergeClassNames('inline-flex items-center gap-2', className)}>
      <span aria-hidden="true" className={mergeClassNames('size-2 shrink-0 rounded-full', dotColours[status.toLowerCase()] ?? 'bg-amber-500')} />
      <span className={showWord ? undefined : 'sr-only'}>{status}</span>
    </span>
  );
}
