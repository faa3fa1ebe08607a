// Display forms shared by the frame and the screens. A value that cannot be shown yields an empty text or
// undefined, never "NaN" or "Invalid Date".

/**
 * An amount rounded to 4 decimals without trailing zeros (12.5 → "12.5", 0.123456 → "0.1235", 3 → "3");
 * undefined when the value is not a finite number, so callers keep what they showed before.
 */
export function formatAmount(value: unknown): string | undefined {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return undefined;
  const fixed = n.toFixed(4);
  const trimmed = fixed.includes('.') ? fixed.replace(/0+$/, '').replace(/\.$/, '') : fixed;
  return trimmed === '-0' ? '0' : trimmed;
}

/** A task time (milliseconds since the epoch or a date text) as a Date, or undefined when it names none. */
export function toDate(ts: unknown): Date | undefined {
  if (typeof ts !== 'number' && typeof ts !== 'string') return undefined;
  if (typeof ts === 'string' && ts.trim() === '') return undefined;
  const date = new Date(ts);
  return Number.isNaN(date.getTime()) ? undefined : date;
}

/** The local time of day of `ts` in the user's locale; empty for an invalid time. */
export function formatTimeOfDay(ts: unknown): string {
  return toDate(ts)?.toLocaleTimeString() ?? '';
}

/** The local date and time of `ts` in the user's locale; empty for an invalid time. */
export function formatDateTime(ts: unknown): string {
  return toDate(ts)?.toLocaleString() ?? '';
}
