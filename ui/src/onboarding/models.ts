// Which model the AI model step settles on, and whether the engine already holds it.
import { asRecord } from '../frame/recent-tasks';

/** One model offered for download; values from the native side are kept as they come. */
export interface ModelChoice {
  name: unknown;
  /** A display text such as "1.9 GB", not a number. */
  size: unknown;
  reason: unknown;
  recommended: unknown;
}

/** What the engine lists; only `name` is ever compared. */
export interface EngineModel {
  name?: unknown;
  size?: unknown;
}

/** Used when a list yields no usable name at all. */
export const FALLBACK_MODEL = 'tinyllama';

/** The page's own table, largest first: the first row whose minimum the budget reaches. */
const BUDGET_TABLE: readonly (readonly [minimumGb: number, name: string, size: string, reason: string])[] = [
  [32, 'qwen2.5:14b', '9.0 GB', 'Top-tier 14B model for high-spec machines'],
  [16, 'qwen2.5:7b', '4.7 GB', 'Most popular 7B model'],
  [8, 'qwen2.5:3b', '1.9 GB', 'Best quality-to-size ratio'],
  [4, 'qwen2.5:1.5b', '986 MB', 'Compact but capable'],
  [-Infinity, 'qwen2.5:0.5b', '397 MB', 'Ultra-light'],
];

function nonZeroNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value !== 0 ? value : undefined;
}

/**
 * The memory budget in GB for the page's table: the larger of the card's total memory and the machine's when
 * there is a card, else the machine's; an unknown machine counts as 8. Figures are compared unrounded.
 */
export function budgetOf(hardware: Readonly<Record<string, unknown>>): number {
  const gpu = nonZeroNumber(hardware.gpuMemory) ?? 0;
  const memory = nonZeroNumber(hardware.memory) ?? 8;
  return gpu > 0 ? Math.max(gpu, memory) : memory;
}

/** The page's one-entry recommendation for `hardware`, used when the native side offers none. */
export function tableRecommendation(hardware: Readonly<Record<string, unknown>>): ModelChoice[] {
  const budget = budgetOf(hardware);
  const row = BUDGET_TABLE.find(([minimum]) => budget >= minimum) ?? BUDGET_TABLE[BUDGET_TABLE.length - 1];
  const [, name, size, reason] = row!;
  return [{ name, size, reason, recommended: true }];
}

/** True when the engine lists `name` itself or one of its tags ("tinyllama" matches "tinyllama:latest"). */
export function isInstalled(name: string, models: readonly unknown[]): boolean {
  if (name === '') return false;
  return models.some((model) => {
    const listed = asRecord(model).name;
    return typeof listed === 'string' && (listed === name || listed.startsWith(`${name}:`));
  });
}

function nameOf(entry: unknown): string {
  const name = asRecord(entry).name;
  return typeof name === 'string' ? name : '';
}

/** The first entry the engine holds, else the first recommended one, else the first; its name or the fallback. */
export function chooseModel(list: readonly unknown[], models: readonly unknown[]): string {
  const entry =
    list.find((e) => isInstalled(nameOf(e), models)) ?? list.find((e) => Boolean(asRecord(e).recommended)) ?? list[0];
  return nameOf(entry) || FALLBACK_MODEL;
}
