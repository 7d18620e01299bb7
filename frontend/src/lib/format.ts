const unknownTime = 'Unknown time';

export function formatTimestamp(value: number | string, now: Date = new Date()): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return unknownTime;
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const time = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  if (date >= today) return `Today at ${time}`;
  if (date >= yesterday) return `Yesterday at ${time}`;
  const day = date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  return `${day} at ${time}`;
}

const uuidV7 = /^([0-9a-f]{8})-([0-9a-f]{4})-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export function uuidV7Millis(id: string): number | undefined {
  const match = uuidV7.exec(id);
  return match ? Number.parseInt(match[1] + match[2], 16) : undefined;
}

export function eventTime(id: string): string {
  const millis = uuidV7Millis(id);
  return millis === undefined ? unknownTime : formatTimestamp(millis);
}

export function formatPayload(payload: string | null | undefined): string {
  if (!payload) return 'No payload';
  try {
    return JSON.stringify(JSON.parse(payload), null, 2);
  } catch {
    return payload;
  }
}

export function formatReleaseDate(text: string): string {
  return Number.isNaN(new Date(text).getTime()) ? text : formatTimestamp(text);
}
