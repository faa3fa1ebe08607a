import { describe, expect, it, vi } from 'vitest';
import { createCallWrapper } from '../../src/onboarding/environment';
import { budgetOf, chooseModel, isInstalled, tableRecommendation } from '../../src/onboarding/models';
import { barWidth, formatBytes } from '../../src/onboarding/progress';

describe('page-side model table', () => {
  it.each<[string, Record<string, unknown>, number, string, string, string]>([
    // memory alone below 16, compared unrounded
    ['15.9 GB and no card', { memory: 15.9, gpuMemory: 0 }, 15.9, 'qwen2.5:3b', '1.9 GB', 'Best quality-to-size ratio'],
    // the card's total counts when it is larger
    ['16 GB and a 24 GB card', { memory: 16, gpuMemory: 24 }, 24, 'qwen2.5:7b', '4.7 GB', 'Most popular 7B model'],
    // the machine's memory counts when it is larger than the card's
    ['32 GB and a 6 GB card', { memory: 32, gpuMemory: 6 }, 32, 'qwen2.5:14b', '9.0 GB', 'Top-tier 14B model for high-spec machines'],
    ['3.9 GB', { memory: 3.9 }, 3.9, 'qwen2.5:0.5b', '397 MB', 'Ultra-light'],
    // lower edge of the 1.5b row
    ['exactly 4 GB', { memory: 4 }, 4, 'qwen2.5:1.5b', '986 MB', 'Compact but capable'],
    // unknown memory counts as 8
    ['memory 0 and no card', { memory: 0, gpuMemory: 0 }, 8, 'qwen2.5:3b', '1.9 GB', 'Best quality-to-size ratio'],
    ['no figures at all', {}, 8, 'qwen2.5:3b', '1.9 GB', 'Best quality-to-size ratio'],
    // a card with unknown machine memory: the larger of the card and the default 8
    ['a 6 GB card and unknown memory', { gpuMemory: 6 }, 8, 'qwen2.5:3b', '1.9 GB', 'Best quality-to-size ratio'],
  ])('%s gives %s GB', (_name, hardware, budget, name, size, reason) => {
    expect(budgetOf(hardware)).toBe(budget);
    expect(tableRecommendation(hardware)).toEqual([{ name, size, reason, recommended: true }]);
  });
});

describe('installed test and model choice', () => {
  const models = [{ name: 'qwen2.5:3b:latest' }, { name: 'tinyllama:latest' }, { name: 'llama3' }];

  it.each<[string, string, boolean]>([
    ['the exact name', 'llama3', true],
    ['the name with a tag after a colon', 'tinyllama', true],
    ['a longer name that only starts the same', 'llama', false],
    ['an empty name', '', false],
    ['a name the engine does not list', 'qwen2.5:7b', false],
  ])('%s', (_name, name, installed) => {
    expect(isInstalled(name, models)).toBe(installed);
  });

  it.each<[string, unknown[], string]>([
    ['an installed entry wins over the recommended one', [{ name: 'a', recommended: true }, { name: 'tinyllama' }], 'tinyllama'],
    ['else the first recommended entry', [{ name: 'a' }, { name: 'b', recommended: true }], 'b'],
    ['else the first entry', [{ name: 'a' }, { name: 'b' }], 'a'],
    ['an entry without a name gives the fallback', [{ recommended: true }], 'tinyllama'],
    ['an empty list gives the fallback', [], 'tinyllama'],
  ])('%s', (_name, list, chosen) => {
    expect(chooseModel(list, models)).toBe(chosen);
  });
});

describe('byte format', () => {
  it.each<[unknown, string]>([
    [0, '0 B'],
    [undefined, '0 B'],
    [Number.NaN, '0 B'],
    // below one byte the unit stays B (it used to give "NaN undefined")
    [0.5, '0.5 B'],
    [1, '1.0 B'],
    [1023, '1023.0 B'],
    [1536, '1.5 KB'],
    [12 * 2 ** 20, '12.0 MB'],
    [2 ** 30, '1.0 GB'],
    [2 ** 40, '1.0 TB'],
    // beyond the last unit the count stays in TB
    [2 ** 50, '1024.0 TB'],
  ])('%s bytes read %s', (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe('bar width', () => {
  it.each<[unknown, number]>([
    [0, 0],
    [42, 42],
    [100, 100],
    // the download's percent is not capped natively
    [105, 100],
    [-3, 0],
    [undefined, 0],
  ])('%s %% fills %s %%', (percent, width) => {
    expect(barWidth(percent)).toBe(width);
  });
});

describe('call wrapper', () => {
  it('sends objects as copies and other arguments as they are', async () => {
    const invoke = vi.fn(async () => 'answer');
    const call = createCallWrapper({ electron: { invoke, on: vi.fn(), off: vi.fn(), send: vi.fn() } });
    const record = { memory: 16, nested: { a: 1 } };
    await expect(call('onboarding:recommendModels', record, 'text')).resolves.toBe('answer');
    const sent = invoke.mock.calls[0] as unknown[];
    expect(sent).toEqual(['onboarding:recommendModels', record, 'text']);
    expect(sent[1]).not.toBe(record);
    expect((sent[1] as typeof record).nested).not.toBe(record.nested);
  });

  it('without a bridge warns with the channel and answers null', () => {
    const log = { warn: vi.fn() };
    expect(createCallWrapper({}, log)('onboarding:checkOllama')).toBeNull();
    expect(log.warn).toHaveBeenCalledWith('[Onboarding] IPC not available: onboarding:checkOllama');
  });
});
