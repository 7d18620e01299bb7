import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatPayload, formatReleaseDate, formatTimestamp, uuidV7Millis } from '../../src/lib/format';

describe('formatTimestamp', () => {
  // A fixed local noon; the day boundaries are the local midnights around it.
  const now = new Date(2026, 11, 17, 12, 0, 0);
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => vi.useRealTimers());

  const time = (d: Date) => d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

  it.each([
    ['later today', new Date(2026, 11, 17, 18, 30), 'Today at '],
    ['in the future', new Date(2027, 0, 3, 8, 5), 'Today at '],
    ['today at midnight', new Date(2026, 11, 17, 0, 0), 'Today at '],
    ['yesterday at midnight', new Date(2026, 11, 16, 0, 0), 'Yesterday at '],
    ['one millisecond before today', new Date(2026, 11, 16, 23, 59, 59, 999), 'Yesterday at '],
  ])('%s', (_name, date, prefix) => {
    expect(formatTimestamp(date.getTime())).toBe(prefix + time(date));
  });

  it('one millisecond before yesterday gives the date form', () => {
    const date = new Date(new Date(2026, 11, 16).getTime() - 1);
    const day = date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    expect(formatTimestamp(date.getTime())).toBe(`${day} at ${time(date)}`);
  });

  it('reads date texts and rejects what is not a date', () => {
    expect(formatTimestamp(new Date(2026, 11, 17, 9, 15).toISOString())).toBe(`Today at ${time(new Date(2026, 11, 17, 9, 15))}`);
    expect(formatTimestamp('not a date')).toBe('Unknown time');
    expect(formatTimestamp(Number.NaN)).toBe('Unknown time');
  });

  it('release dates that are not dates are shown unchanged', () => {
    expect(formatReleaseDate('Unknown release date')).toBe('Unknown release date');
    expect(formatReleaseDate(new Date(2026, 11, 17, 7, 0).toISOString())).toMatch(/^Today at /);
  });
});

describe('uuidV7Millis', () => {
  const millis = 0x019b2c3d4e5f;
  it.each([
    ['a version 7 id', '019b2c3d-4e5f-7abc-8def-0123456789ab', millis],
    ['upper-case hex digits', '019B2C3D-4E5F-7ABC-BDEF-0123456789AB', millis],
    ['a version 4 id', '019b2c3d-4e5f-4abc-8def-0123456789ab', undefined],
    ['a wrong variant', '019b2c3d-4e5f-7abc-cdef-0123456789ab', undefined],
    ['text around the id', ' 019b2c3d-4e5f-7abc-8def-0123456789ab', undefined],
    ['a trailing character', '019b2c3d-4e5f-7abc-8def-0123456789abc', undefined],
    ['no dashes', '019b2c3d4e5f7abc8def0123456789ab', undefined],
    ['an empty text', '', undefined],
  ])('%s', (_name, id, expected) => {
    expect(uuidV7Millis(id)).toBe(expected);
  });

  it('reads all 48 bits', () => {
    expect(uuidV7Millis('ffffffff-ffff-7000-8000-000000000000')).toBe(2 ** 48 - 1);
  });
});

describe('formatPayload', () => {
  it.each([
    ['absent', undefined, 'No payload'],
    ['null', null, 'No payload'],
    ['empty', '', 'No payload'],
    ['plain text', 'Server abc was removed', 'Server abc was removed'],
    ['a JSON object', '{"a":1,"b":[true,null]}', '{\n  "a": 1,\n  "b": [\n    true,\n    null\n  ]\n}'],
    ['a JSON string', '"quoted"', '"quoted"'],
    ['broken JSON', '{"a":', '{"a":'],
  ])('%s', (_name, payload, expected) => {
    expect(formatPayload(payload)).toBe(expected);
  });
});
