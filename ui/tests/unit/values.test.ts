import { describe, expect, it } from 'vitest';
import { balanceFromRewardStats } from '../../src/frame/balance';
import { formatAmount, formatDateTime, formatTimeOfDay, toDate } from '../../src/format/values';

describe('amount formatting', () => {
  it.each<[unknown, string | undefined]>([
    [12.5, '12.5'],
    [0.123456, '0.1235'], // rounded to four decimals
    [3.0, '3'], // no trailing decimal point
    [0, '0'],
    [10, '10'], // zeros before the decimal point stay
    [100.1, '100.1'],
    [-2.25, '-2.25'],
    [-0.00001, '0'], // no negative zero
    [1e-7, '0'],
    ['7.50', '7.5'], // texts convert to numbers
    [NaN, undefined], // non-finite: the caller keeps its last amount
    [Infinity, undefined],
    ['abc', undefined],
    [{}, undefined],
  ])('%j is shown as %j', (value, expected) => {
    expect(formatAmount(value)).toBe(expected);
  });
});

describe('top bar balance from the reward answer', () => {
  it.each<[string, unknown, string | undefined]>([
    ['the total earned', { ok: true, data: { totalEarned: 12.5 } }, '12.5'],
    ['a token balance wins, even when zero', { ok: true, data: { tokenBalance: 0, totalEarned: 5 } }, '0'],
    ['a null token balance falls back to the total', { ok: true, data: { tokenBalance: null, totalEarned: 5 } }, '5'],
    ['neither amount gives zero', { ok: true, data: {} }, '0'],
    ['the zero reward result', { ok: true, data: { totalEarned: 0 } }, '0'],
    ['ok false keeps the last amount', { ok: false, data: { totalEarned: 5 } }, undefined],
    ['ok that is not exactly true keeps it', { ok: 'yes', data: { totalEarned: 5 } }, undefined],
    ['a missing data keeps it', { ok: true }, undefined],
    ['a null data keeps it', { ok: true, data: null }, undefined],
    ['a non-numeric amount keeps it', { ok: true, data: { totalEarned: 'lots' } }, undefined],
    ['no answer keeps it', null, undefined],
  ])('%s', (_name, result, expected) => {
    expect(balanceFromRewardStats(result)).toBe(expected);
  });
});

describe('task times', () => {
  it.each<[string, unknown, boolean]>([
    ['milliseconds since the epoch', 1_700_000_000_000, true],
    ['an RFC 3339 text', '2024-05-01T10:00:00Z', true],
    ['a text that names no time', 'yesterday-ish', false],
    ['the empty text', '', false],
    ['a blank text', '  ', false],
    ['NaN', NaN, false],
    ['a number out of the date range', 1e20, false],
    ['null', null, false],
    ['an object', { t: 1 }, false],
  ])('%s: valid %s', (_name, ts, valid) => {
    expect(toDate(ts) !== undefined).toBe(valid);
    const shown = [formatTimeOfDay(ts), formatDateTime(ts)];
    for (const text of shown) {
      expect(text).not.toContain('Invalid');
      expect(text === '').toBe(!valid);
    }
  });
});
