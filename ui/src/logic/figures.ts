// Small readers and forms shared by the screens. Answers of the native side and of the engine are data of
// unknown shape: a value of the wrong kind counts as missing, so no screen ever shows "NaN" or "undefined".

export type Fields = Readonly<Record<string, unknown>>;

/** The value as a record of fields, or an empty one for anything that is not a plain object. */
export function fieldsOf(value: unknown): Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : {};
}

/** A finite number, or `fallback` for anything else. */
export function finiteOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

/** A non-empty text, or `fallback` for anything else. */
export function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

/** The width of a bar's fill: the percentage clipped to the track; a value that is no number fills nothing. */
export function barWidth(percent: unknown): string {
  return `${Math.min(100, Math.max(0, finiteOr(percent, 0)))}%`;
}

/**
 * A figure with one decimal: `value` times 10, taken to the nearest whole number with halves away from
 * zero, divided by 10, written with exactly one digit after the point.
 */
export function oneDecimal(value: number): string {
  const tenths = Math.sign(value) * Math.round(Math.abs(value) * 10);
  return (tenths / 10).toFixed(1);
}
