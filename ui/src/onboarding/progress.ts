// Display forms of the two progress reports: byte counts, speeds and bar widths.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/**
 * A byte count with one decimal in binary steps (1536 → "1.5 KB", 2^30 → "1.0 GB"). The unit stays within
 * B..TB, so a fraction of a byte reads "0.5 B" and a count beyond the last unit reads in TB; zero, a missing
 * or a non-numeric count reads "0 B".
 */
export function formatBytes(count: unknown): string {
  const n = typeof count === 'number' ? count : Number(count);
  if (!Number.isFinite(n) || n === 0) return '0 B';
  const step = Math.floor(Math.log2(Math.abs(n)) / 10);
  const index = Math.min(Math.max(step, 0), UNITS.length - 1);
  return `${(n / 1024 ** index).toFixed(1)} ${UNITS[index]}`;
}

/**
 * The filled share of a bar in percent, within 0..100. Download percents are not capped by the native side,
 * so the text beside the bar may read above 100 while the bar stays full.
 */
export function barWidth(percent: unknown): number {
  const n = typeof percent === 'number' ? percent : Number(percent);
  if (!Number.isFinite(n)) return 0;
  return Math.min(Math.max(n, 0), 100);
}
