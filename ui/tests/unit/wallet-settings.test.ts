import { describe, expect, it } from 'vitest';
import { createModelsCard, initialModels, modelSizeText, readModelsAnswer } from '../../src/logic/settings';
import { createWallet, earningsTiles, failureMessage, gasFromAnswer, initialWallet } from '../../src/logic/wallet';
import { FakeInvoke } from './fake-invoke';

/** What this system's native side answers on the wallet channels. */
function walletNative(): FakeInvoke {
  return new FakeInvoke()
    .answer('wallet:getInfo', { address: null })
    .answer('wallet:getRewardStats', { data: { totalEarned: 0.123456789 }, ok: true })
    .answer('wallet:getNativeBalance', { data: { balance: '0', freeMode: true }, ok: true });
}

describe('wallet figures', () => {
  it.each<[string, Record<string, unknown>, ReturnType<typeof earningsTiles>]>([
    ['this system’s answer: only the total', { totalEarned: 0.123456789 }, { totalEarned: '0.123456789', completedTasks: '0', avgReward: '0 QVX', successRate: '—' }],
    ['no stats yet', {}, { totalEarned: '0', completedTasks: '0', avgReward: '0 QVX', successRate: '—' }],
    ['a whole number', { totalEarned: 12, completedTasks: 4, avgReward: 3, successRate: '100%' }, { totalEarned: '12', completedTasks: '4', avgReward: '3 QVX', successRate: '100%' }],
    ['values of no use never read "undefined" or "NaN"', { totalEarned: null, completedTasks: NaN, avgReward: {} }, { totalEarned: '0', completedTasks: '0', avgReward: '0 QVX', successRate: '—' }],
  ])('%s', (_name, rewards, tiles) => {
    expect(earningsTiles(rewards)).toEqual(tiles);
  });

  it.each<[string, unknown, string | undefined]>([
    ['the fixed "0"', { ok: true, data: { balance: '0', freeMode: true } }, '0'],
    ['rounded to 4 decimals', { ok: true, data: { balance: '0.123456' } }, '0.1235'],
    ['trailing zeros dropped', { ok: true, data: { balance: '2.50000' } }, '2.5'],
    ['a number', { ok: true, data: { balance: 3 } }, '3'],
    ['not above 0', { ok: true, data: { balance: '-1' } }, '0'],
    ['no number at all', { ok: true, data: { balance: 'lots' } }, '0'],
    ['an empty balance keeps the tile', { ok: true, data: { balance: '' } }, undefined],
    ['ok false keeps it', { ok: false, data: { balance: '5' } }, undefined],
    ['no answer keeps it', null, undefined],
  ])('gas balance: %s', (_name, answer, gas) => {
    expect(gasFromAnswer(answer)).toBe(gas);
  });

  it.each<[string, unknown, string]>([
    ['a bare-text rejection has no message', 'engine said no', 'Import failed'],
    ['an empty text', '', 'Import failed'],
    ['an Error gives its message', new Error('boom'), 'boom'],
    ['an Error with an empty message', new Error(''), 'Import failed'],
    ['any object with a message text', { message: 'from a record' }, 'from a record'],
    ['a message that is no text', { message: 42 }, 'Import failed'],
    ['an object without a message', { reason: 'x' }, 'Import failed'],
    ['no value at all', undefined, 'Import failed'],
  ])('the failure text: %s', (_name, error, text) => {
    expect(failureMessage(error, 'Import failed')).toBe(text);
  });
});

describe('wallet loads and import panel', () => {
  it('shows this system’s answers: no wallet, the backend total, 0 gas, free mode', async () => {
    const native = walletNative();
    const view = initialWallet();
    const wallet = createWallet(view, native.invoke);
    wallet.show();
    expect(native.channels()).toEqual(['wallet:getInfo', 'wallet:getRewardStats', 'wallet:getNativeBalance', 'wallet:getStakeInfo']);
    expect([view.infoLoading, view.rewardsLoading, view.stakeLoading]).toEqual([true, true, true]);
    await Promise.all([wallet.loadInfo(), wallet.loadRewards(), wallet.loadGas(), wallet.loadStake()]);
    expect(view).toMatchObject({
      info: { address: null },
      infoLoading: false,
      rewards: { totalEarned: 0.123456789 },
      rewardsLoading: false,
      gasBalance: '0',
      freeMode: true,
      stakeLoading: false,
    });
    expect(view.info.exists).toBeUndefined();
  });

  it('failed loads and answers that are not ok keep what is shown', async () => {
    const native = new FakeInvoke()
      .reject('wallet:getInfo', 'x')
      .answer('wallet:getRewardStats', { ok: false, data: { totalEarned: 9 } })
      .reject('wallet:getNativeBalance', 'y');
    const view = initialWallet();
    const wallet = createWallet(view, native.invoke);
    await Promise.all([wallet.loadInfo(), wallet.loadRewards(), wallet.loadGas()]);
    expect(view).toMatchObject({ info: { exists: false, address: null }, rewards: {}, gasBalance: '0', infoLoading: false, rewardsLoading: false });
  });

  it('Refresh Earnings shows the loading view until the answer comes', async () => {
    const native = walletNative();
    const view = initialWallet();
    const wallet = createWallet(view, native.invoke);
    await wallet.loadRewards();
    const pending = native.defer('wallet:getRewardStats');
    const refresh = wallet.loadRewards();
    expect(view.rewardsLoading).toBe(true);
    pending[0]?.resolve({ ok: true, data: { totalEarned: 2 } });
    await refresh;
    expect(view).toMatchObject({ rewardsLoading: false, rewards: { totalEarned: 2 } });
  });

  it('an import ends with "Import failed" on the null answer, keeps the panel open and blocks a second import', async () => {
    const native = walletNative();
    const view = initialWallet();
    const wallet = createWallet(view, native.invoke);
    wallet.toggleImport();
    await wallet.importWallet();
    expect(native.count('wallet:importKey')).toBe(0); // nothing while the key is empty

    view.importKey = '0xfeed';
    const pending = native.defer('wallet:importKey');
    const first = wallet.importWallet();
    expect(view.importing).toBe(true);
    await wallet.importWallet();
    expect(native.calls.filter((c) => c.channel === 'wallet:importKey')).toEqual([{ channel: 'wallet:importKey', arg: '0xfeed' }]);
    pending[0]?.resolve(null);
    await first;
    expect(view).toMatchObject({ importing: false, importError: 'Import failed', importOpen: true, importKey: '0xfeed' });
  });

  it.each<[string, (n: FakeInvoke) => void, string, string]>([
    ['an answer’s own error', (n) => n.answer('wallet:importKey', { ok: false, error: 'bad key' }), 'bad key', '0xfeed'],
    ['a bare-text rejection ends with "Import failed"', (n) => n.reject('wallet:importKey', 'denied'), 'Import failed', '0xfeed'],
    ['a failure with a message shows it', (n) => n.reject('wallet:importKey', new Error('key not accepted')), 'key not accepted', '0xfeed'],
    ['success clears the key', (n) => n.answer('wallet:importKey', { ok: true }), '', ''],
  ])('import: %s', async (_name, script, error, key) => {
    const native = walletNative();
    script(native);
    const view = initialWallet();
    const wallet = createWallet(view, native.invoke);
    view.importOpen = true;
    view.importError = 'old';
    view.importKey = '0xfeed';
    await wallet.importWallet();
    expect([view.importError, view.importKey, view.importOpen]).toEqual([error, key, true]);
  });

  it('Cancel closes the panel and empties the key and the error; leaving empties the key', () => {
    const view = initialWallet();
    const wallet = createWallet(view, walletNative().invoke);
    wallet.toggleImport();
    view.importKey = '0xfeed';
    view.importError = 'Import failed';
    wallet.cancelImport();
    expect(view).toMatchObject({ importOpen: false, importKey: '', importError: '' });
    wallet.toggleImport();
    wallet.toggleImport();
    expect(view.importOpen).toBe(false);

    view.importKey = '0xbeef';
    wallet.leave();
    expect(view.importKey).toBe('');
  });
});

describe('settings model card', () => {
  it.each<[unknown, string]>([
    [{ size: 0 }, ''],
    [{}, ''],
    [{ size: NaN }, ''],
    [{ size: 500 }, '500.0 B'],
    [{ size: 1536 }, '1.5 KB'],
    [{ size: 4_683_087_332 }, '4.4 GB'],
    [{ size: 3 * 1024 ** 5 }, '3072.0 TB'], // kept within TB
    [{ size: 10, sizeHuman: '4.7 GB' }, '4.7 GB'], // its own text wins
  ])('the size text of %j is %j', (model, text) => {
    expect(modelSizeText(model)).toBe(text);
  });

  it.each<[string, unknown, ReturnType<typeof readModelsAnswer>]>([
    ['a non-empty bare list: the engine runs with those models', [
      { name: 'qwen2.5:7b', size: 4_683_087_332, modified_at: '2024-05-01T10:00:00Z' },
      { name: 'llama3:latest', size: 0, modified_at: '' },
    ], { running: true, installed: [{ name: 'qwen2.5:7b', size: '4.4 GB' }, { name: 'llama3', size: '' }] }],
    ['an empty bare list: not running', [], { running: false, installed: [] }],
    ['no answer: not running', null, { running: false }],
    ['a richer answer with its flag', { ok: true, ollamaRunning: true, installed: [{ name: 'a', size: 1024 }] }, { running: true, installed: [{ name: 'a', size: '1.0 KB' }] }],
    ['a richer answer with ok false keeps the models', { ok: false, ollamaRunning: true, installed: [{ name: 'a' }] }, { running: true }],
    ['an object without the flag: not running', { installed: [{ name: 'a' }] }, { running: false, installed: [{ name: 'a', size: '' }] }],
  ])('%s', (_name, answer, read) => {
    expect(readModelsAnswer(answer)).toEqual(read);
  });

  it('each load goes through loading to the state its answer gives; a failure is the not-running view', async () => {
    const native = new FakeInvoke().answer('models:list', [{ name: 'a', size: 1024 }]);
    const view = initialModels();
    const card = createModelsCard(view, native.invoke);
    expect(view.loading).toBe(true);
    await card.load();
    expect(view).toEqual({ loading: false, engineRunning: true, installed: [{ name: 'a', size: '1.0 KB' }] });

    const pending = native.defer('models:list');
    const refresh = card.load();
    expect(view.loading).toBe(true);
    pending[0]?.reject('broken');
    await refresh;
    expect(view).toMatchObject({ loading: false, engineRunning: false });
  });
});
