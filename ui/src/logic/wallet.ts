// The wallet screen: its four loads, the earnings tiles, and the import panel with its key field. The key
// text lives only in the screen's state and in the one import call.
import { formatAmount } from '../format/values';
import { fieldsOf, textOr, type Fields } from './figures';
import type { Invoke } from './services';

export interface WalletView {
  info: Fields;
  infoLoading: boolean;
  rewards: Fields;
  rewardsLoading: boolean;
  gasBalance: string;
  freeMode: boolean;
  stakeLoading: boolean;
  importOpen: boolean;
  importKey: string;
  importing: boolean;
  importError: string;
}

export function initialWallet(): WalletView {
  return {
    info: { exists: false, address: null },
    infoLoading: true,
    rewards: {},
    rewardsLoading: true,
    gasBalance: '0',
    freeMode: true,
    stakeLoading: true,
    importOpen: false,
    importKey: '',
    importing: false,
    importError: '',
  };
}

/** A figure as it comes: a number in its plain decimal form, a text unchanged, anything else `fallback`. */
function asItComes(value: unknown, fallback: string): string {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return textOr(value, fallback);
}

export interface EarningsTiles {
  totalEarned: string;
  completedTasks: string;
  avgReward: string;
  successRate: string;
}

export function earningsTiles(rewards: Fields): EarningsTiles {
  return {
    totalEarned: asItComes(rewards.totalEarned, '0'),
    completedTasks: asItComes(rewards.completedTasks, '0'),
    avgReward: `${asItComes(rewards.avgReward, '0')} QVX`,
    successRate: asItComes(rewards.successRate, '—'),
  };
}

/**
 * The gas balance an answer of "wallet:getNativeBalance" gives: the balance rounded to 4 decimals, "0" when
 * it is not above 0; undefined (keep what is shown) unless the answer is `ok` with a non-empty balance.
 */
export function gasFromAnswer(answer: unknown): string | undefined {
  const a = fieldsOf(answer);
  if (a.ok !== true) return undefined;
  const balance = fieldsOf(a.data).balance;
  if (balance === undefined || balance === null || balance === '') return undefined;
  const n = Number(balance);
  return n > 0 ? (formatAmount(n) ?? '0') : '0';
}

/**
 * The text of a failed call: the failure's message, else `fallback`. A bare-text rejection, as the bridge gives
 * for every failed command, has no message.
 */
export function failureMessage(error: unknown, fallback: string): string {
  const message = typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : undefined;
  return textOr(message, fallback);
}

export interface Wallet {
  show(): void;
  loadInfo(): Promise<void>;
  loadRewards(): Promise<void>;
  loadGas(): Promise<void>;
  loadStake(): Promise<void>;
  showPrivateKey(): Promise<void>;
  importWallet(): Promise<void>;
  toggleImport(): void;
  cancelImport(): void;
  /** Leaving the screen: the key text goes. */
  leave(): void;
}

export function createWallet(view: WalletView, invoke: Invoke): Wallet {
  async function loadInfo(): Promise<void> {
    view.infoLoading = true;
    try {
      const answer = await invoke('wallet:getInfo');
      if (answer !== null && answer !== undefined) view.info = fieldsOf(answer);
    } catch {
      // The card keeps what it shows.
    }
    view.infoLoading = false;
  }

  async function loadRewards(): Promise<void> {
    view.rewardsLoading = true;
    try {
      const answer = fieldsOf(await invoke('wallet:getRewardStats'));
      if (answer.ok === true && typeof answer.data === 'object' && answer.data !== null) view.rewards = fieldsOf(answer.data);
    } catch {
      // The tiles keep what they show.
    }
    view.rewardsLoading = false;
  }

  async function loadGas(): Promise<void> {
    try {
      view.gasBalance = gasFromAnswer(await invoke('wallet:getNativeBalance')) ?? view.gasBalance;
    } catch {
      // The tile keeps what it shows.
    }
  }

  async function loadStake(): Promise<void> {
    try {
      // The channel answers null: free mode stays, and no staking view is given for any other answer.
      await invoke('wallet:getStakeInfo');
    } catch {
      // As for no answer.
    }
    view.stakeLoading = false;
  }

  async function showPrivateKey(): Promise<void> {
    try {
      // The channel answers null; nothing is revealed and nothing is shown.
      await invoke('wallet:exportKey');
    } catch {
      // Nothing is shown.
    }
  }

  async function importWallet(): Promise<void> {
    if (view.importKey === '' || view.importing) return;
    view.importing = true;
    view.importError = '';
    try {
      const answer = fieldsOf(await invoke('wallet:importKey', view.importKey));
      if (answer.ok === true) view.importKey = '';
      else view.importError = textOr(answer.error, 'Import failed');
    } catch (error) {
      view.importError = failureMessage(error, 'Import failed');
    }
    view.importing = false;
  }

  return {
    show() {
      void loadInfo();
      void loadRewards();
      void loadGas();
      void loadStake();
    },
    loadInfo,
    loadRewards,
    loadGas,
    loadStake,
    showPrivateKey,
    importWallet,
    toggleImport() {
      view.importOpen = !view.importOpen;
    },
    cancelImport() {
      view.importOpen = false;
      view.importKey = '';
      view.importError = '';
    },
    leave() {
      view.importKey = '';
    },
  };
}
