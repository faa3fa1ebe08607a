import { formatAmount } from '../format/values';

/**
 * The top bar's amount for an answer of "wallet:getRewardStats": the `tokenBalance`, else the `totalEarned`
 * of `data` (each when neither absent nor null), else 0. Undefined when the answer is not `ok`, has no `data`
 * object or holds no finite amount: the top bar then keeps its last amount.
 */
export function balanceFromRewardStats(result: unknown): string | undefined {
  if (typeof result !== 'object' || result === null) return undefined;
  const { ok, data } = result as { ok?: unknown; data?: unknown };
  if (ok !== true || typeof data !== 'object' || data === null) return undefined;
  const { tokenBalance, totalEarned } = data as { tokenBalance?: unknown; totalEarned?: unknown };
  return formatAmount(tokenBalance ?? totalEarned ?? 0);
}
