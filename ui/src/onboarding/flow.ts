// The onboarding run: five steps in order, the wait for the local engine with its re-check timer, the engine
// install, the model choice and download, and completion. Framework-free: every call, timer and clock comes
// in through `OnboardingEnv`, and the flow only writes `OnboardingState`, which the screen draws. Everything
// runs on the page's one thread; the run, the timer's firings, the presses and the two progress handlers
// interleave only at their awaits.
import { asRecord } from '../frame/recent-tasks';
import { chooseModel, isInstalled, tableRecommendation } from './models';
import { formatBytes } from './progress';

export type StepKey = 'welcome' | 'hardware' | 'aiModel' | 'fundWallet' | 'complete';
export type StepStatus = 'pending' | 'active' | 'done' | 'error';

export interface Step {
  readonly key: StepKey;
  readonly title: string;
  message: string;
  status: StepStatus;
  /** Short text beside the title. */
  detail?: string;
  /** While set, the row offers "Retry". */
  error?: string;
}

export interface EngineStatus {
  installed: boolean;
  running: boolean;
  /** Entries with `name` and `size`. */
  models: unknown[];
}

export interface PullProgress {
  status: string;
  total: number;
  completed: number;
  /** A whole percent; may exceed 100. */
  percent: number;
}

export interface InstallProgress {
  /** Empty while no install is under way. */
  stage: string;
  percent: number;
  detail?: string;
}

export interface OnboardingState {
  steps: Step[];
  /** Index of the step the run is at. */
  current: number;
  /** A run is under way; Retry is refused meanwhile. */
  running: boolean;
  /** The native hardware answer as it came (`cpu`, `memory`, `gpu`, `gpuMemory`; GB figures). */
  hardware: Record<string, unknown>;
  engine: EngineStatus;
  recommendations: unknown[];
  selectedModel: string;
  pull: PullProgress;
  /** From the press on "Install Model" until the step has settled the download's outcome. */
  pulling: boolean;
  /** Start of the current speed window; time 0 means none yet. */
  speedSample: { time: number; bytes: number };
  speedText: string;
  install: InstallProgress;
}

/** The call wrapper: null when the page has no bridge, else the bridge's promise. */
export type Invoke = (channel: string, ...args: unknown[]) => Promise<unknown> | null;

export interface EngineReply {
  readonly status: number;
  json(): Promise<unknown>;
}

/** A GET of `url`; the flow aborts `signal` when it gives up. */
export type EngineFetch = (url: string, init: { signal: AbortSignal }) => Promise<EngineReply>;

/** Stops a timer; harmless when called again. */
export type Cancel = () => void;

export interface Timers {
  /** Calls `tick` every `ms`, the first time `ms` after the call. */
  every(ms: number, tick: () => void): Cancel;
  /** Calls `fire` once, `ms` after the call. */
  after(ms: number, fire: () => void): Cancel;
}

export type ProgressHandler = (payload: unknown) => void;

export interface PageEvents {
  on(event: string, handler: ProgressHandler): void;
  off(event: string, handler: ProgressHandler): void;
}

export interface OnboardingEnv {
  invoke: Invoke;
  fetch: EngineFetch;
  /** Milliseconds; only differences matter. */
  now(): number;
  sleep(ms: number): Promise<void>;
  timers: Timers;
  /** Absent without a page bridge: no progress then arrives. */
  events?: PageEvents;
  replaceRoute(path: string): unknown;
}

export const WELCOME_MS = 800;
export const RECHECK_MS = 3000;
export const ENGINE_READ_LIMIT_MS = 5000;
export const FINISH_PAUSE_MS = 800;
export const SPEED_WINDOW_MS = 1000;
export const ENGINE_TAGS_URL = 'http://127.0.0.1:11434/api/tags';

export const PULL_PROGRESS_EVENT = 'onboarding:pullProgress';
export const INSTALL_PROGRESS_EVENT = 'onboarding:installProgress';

export const MESSAGES = {
  engineMissing: 'AI engine not detected — click Install to set up',
  engineInstalling: 'Downloading and installing AI engine…',
  selectModel: 'Select a model to download',
  downloading: 'Downloading model…',
} as const;

const STEPS: readonly (readonly [StepKey, string, string])[] = [
  ['welcome', 'Welcome', 'Preparing your node setup'],
  ['hardware', 'Detecting hardware', 'Reading CPU, RAM and GPU specs'],
  ['aiModel', 'AI Model', 'Installing AI engine and downloading model'],
  ['fundWallet', 'Funding operator wallet', 'Sending a tiny gas drip so you can stake'],
  ['complete', 'Finishing up', 'Saving config and starting the agent'],
];

const NO_INSTALL: InstallProgress = { stage: '', percent: 0 };

export function createOnboardingState(): OnboardingState {
  return {
    steps: STEPS.map(([key, title, message]) => ({ key, title, message, status: 'pending' })),
    current: 0,
    running: false,
    hardware: { cpu: '', memory: 0, gpu: '', gpuMemory: 0 },
    engine: { installed: false, running: false, models: [] },
    recommendations: [],
    selectedModel: '',
    pull: { status: '', total: 0, completed: 0, percent: 0 },
    pulling: false,
    speedSample: { time: 0, bytes: 0 },
    speedText: '',
    install: { ...NO_INSTALL },
  };
}

/** What the AI model step's row shows below its message. */
export type AiModelPanel = 'none' | 'installButton' | 'installProgress' | 'modelChoice' | 'download';

export function aiModelPanel(state: Readonly<OnboardingState>): AiModelPanel {
  const step = state.steps.find((s) => s.key === 'aiModel');
  if (step?.status !== 'active') return 'none';
  if (!state.engine.running) return state.install.stage ? 'installProgress' : 'installButton';
  // Status lines without byte counts arrive during a download too; they must not bring the choice back.
  if (state.pulling || state.pull.total > 0) return 'download';
  if (state.recommendations.length > 0 && !isInstalled(state.selectedModel, state.engine.models)) return 'modelChoice';
  return 'none';
}

/** The message of an error object; bare-text rejections from the bridge have none. */
function messageOf(error: unknown): string | undefined {
  const message = typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : undefined;
  return typeof message === 'string' && message !== '' ? message : undefined;
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function present(value: unknown): boolean {
  return value !== null && value !== undefined;
}

function engineFromAnswer(answer: unknown): EngineStatus {
  const a = asRecord(answer);
  return {
    installed: Boolean(a.installed ?? false),
    running: Boolean(a.running ?? false),
    models: Array.isArray(a.models) ? [...a.models] : [],
  };
}

type WaitOutcome = 'running' | 'failed' | 'gone';

interface EngineWait {
  end(outcome: WaitOutcome): void;
}

export class OnboardingFlow {
  private disposed = false;
  /** Engine checks are numbered as they start; a result older than the newest applied one is dropped. */
  private checksStarted = 0;
  private newestApplied = 0;
  private engineWait: EngineWait | undefined;
  private goAhead: ((go: boolean) => void) | undefined;
  private installPending = false;

  /** `state` is written in place, so a reactive proxy handed in here is what the screen draws. */
  constructor(
    readonly state: OnboardingState,
    private readonly env: OnboardingEnv,
  ) {}

  /** Registers the progress handlers and runs from the first step; the promise settles when the run ends. */
  start(): Promise<void> {
    this.env.events?.on(PULL_PROGRESS_EVENT, this.handlePullProgress);
    this.env.events?.on(INSTALL_PROGRESS_EVENT, this.handleInstallProgress);
    return this.run(0);
  }

  /** The screen is gone: no timer fires any more, no handler stays registered, no run goes on. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.env.events?.off(PULL_PROGRESS_EVENT, this.handlePullProgress);
    this.env.events?.off(INSTALL_PROGRESS_EVENT, this.handleInstallProgress);
    this.engineWait?.end('gone');
    this.goAhead?.(false);
  }

  /**
   * Runs again from the step at `index` when its row shows an error. Refused while a run is under way: a
   * second run beside it would repeat its calls, "onboarding:complete" included.
   */
  retry(index: number): Promise<void> | undefined {
    const step = this.state.steps[index];
    if (!step || step.error === undefined || this.state.running || this.disposed) return undefined;
    step.status = 'pending';
    step.error = undefined;
    return this.run(index);
  }

  /** "Install Model": releases the download once; later presses do nothing. */
  installModel(): void {
    const go = this.goAhead;
    this.goAhead = undefined;
    go?.(true);
  }

  /**
   * "Install AI Engine". A failure ends the step only while the step still waits for the engine; one that
   * arrives after the engine was found by other means only clears the progress.
   */
  async installEngine(): Promise<void> {
    if (this.installPending || this.disposed) return;
    this.installPending = true;
    this.state.install = { stage: 'starting', percent: 0, detail: 'Preparing…' };
    this.step('aiModel').message = MESSAGES.engineInstalling;

    let failure: string | undefined;
    try {
      const answer = asRecord(await this.env.invoke('onboarding:installEngine'));
      if (answer.success !== true) failure = nonEmptyText(answer.error) ?? 'Installation failed';
    } catch {
      // The native command is meant always to answer; a rejection counts as an answer without success.
      failure = 'Installation failed';
    }
    this.installPending = false;
    this.state.install = { ...NO_INSTALL };
    if (this.disposed) return;

    if (failure === undefined) {
      // The wait goes on: only a firing of the re-check timer ends it.
      await this.checkEngine();
      return;
    }
    const wait = this.engineWait;
    if (!wait) return;
    const step = this.step('aiModel');
    step.status = 'error';
    step.error = failure;
    wait.end('failed');
  }

  readonly handlePullProgress: ProgressHandler = (payload) => {
    if (!present(payload)) return;
    const p = asRecord(payload);
    const completed = count(p.completed);
    this.state.pull = {
      status: typeof p.status === 'string' ? p.status : '',
      total: count(p.total),
      completed,
      percent: count(p.percent),
    };

    // Speed over windows of at least a second; a count that fell (the engine moved on to the next part of
    // the model) keeps the last speed.
    const now = this.env.now();
    const sample = this.state.speedSample;
    const windowOver = sample.time > 0 && now - sample.time >= SPEED_WINDOW_MS;
    if (windowOver) {
      const growth = completed - sample.bytes;
      if (growth > 0) this.state.speedText = `${formatBytes(growth / ((now - sample.time) / 1000))}/s`;
    }
    if (sample.time <= 0 || windowOver) this.state.speedSample = { time: now, bytes: completed };
  };

  readonly handleInstallProgress: ProgressHandler = (payload) => {
    if (!present(payload)) return;
    const p = asRecord(payload);
    this.state.install = {
      stage: typeof p.stage === 'string' ? p.stage : '',
      percent: count(p.percent),
      ...(typeof p.detail === 'string' ? { detail: p.detail } : {}),
    };
  };

  private step(key: StepKey): Step {
    return this.state.steps.find((s) => s.key === key)!;
  }

  private async run(from: number): Promise<void> {
    const steps: (() => Promise<boolean>)[] = [
      () => this.welcome(),
      () => this.hardware(),
      () => this.aiModel(),
      () => this.fundWallet(),
      () => this.complete(),
    ];
    this.state.running = true;
    try {
      for (let i = from; i < steps.length && !this.disposed; i++) {
        this.state.current = i;
        if (!(await steps[i]!())) return;
      }
    } finally {
      this.state.running = false;
    }
  }

  private async welcome(): Promise<boolean> {
    const step = this.step('welcome');
    step.status = 'active';
    await this.env.sleep(WELCOME_MS);
    step.status = 'done';
    step.detail = 'Ready';
    return true;
  }

  private async hardware(): Promise<boolean> {
    const step = this.step('hardware');
    step.status = 'active';
    try {
      const answer = await this.env.invoke('onboarding:getHardwareSpecs');
      if (typeof answer === 'object' && answer !== null) this.state.hardware = answer as Record<string, unknown>;
    } catch (error) {
      step.status = 'error';
      step.error = messageOf(error) ?? 'Hardware detection failed';
      return false;
    }
    step.status = 'done';
    step.detail = `${this.state.hardware.memory || 0} GB RAM`;
    return true;
  }

  private async aiModel(): Promise<boolean> {
    const step = this.step('aiModel');
    step.status = 'active';
    step.error = undefined;
    // A run after a failed download offers "Install Model" again.
    this.state.pull = { status: '', total: 0, completed: 0, percent: 0 };
    this.state.pulling = false;

    await this.checkEngine();
    if (this.disposed) return false;
    if (!this.state.engine.running) {
      step.message = MESSAGES.engineMissing;
      // A failed install has already marked the step.
      if ((await this.waitForEngine()) !== 'running') return false;
    }
    step.message = MESSAGES.selectModel;

    try {
      const answer = await this.env.invoke('onboarding:recommendModels', this.state.hardware);
      this.state.recommendations =
        Array.isArray(answer) && answer.length > 0 ? [...answer] : tableRecommendation(this.state.hardware);
      const name = chooseModel(this.state.recommendations, this.state.engine.models);
      this.state.selectedModel = name;
      step.detail = name;

      if (!isInstalled(name, this.state.engine.models)) {
        if (!(await this.waitForGoAhead())) return false;
        this.state.pull = { status: 'Preparing...', total: 0, completed: 0, percent: 0 };
        this.state.pulling = true;
        step.message = MESSAGES.downloading;
        const result = asRecord(await this.env.invoke('onboarding:pullModel', name));
        if (result.success !== true) throw new Error(nonEmptyText(result.error) ?? 'Model download failed');
        // So that the engine status lists the new model.
        await this.checkEngine();
      }
      step.status = 'done';
      step.detail = `${name} ready`;
      return true;
    } catch (error) {
      step.status = 'error';
      step.error = messageOf(error) ?? 'AI model setup failed';
      return false;
    } finally {
      this.state.pulling = false;
    }
  }

  private async fundWallet(): Promise<boolean> {
    const step = this.step('fundWallet');
    step.status = 'active';
    step.error = undefined;
    try {
      const answer = asRecord(await this.env.invoke('wallet:getNativeBalance'));
      if (answer.ok !== true) {
        step.detail = 'Skipped (wallet not ready yet)';
      } else if (asRecord(answer.data).freeMode === true) {
        step.detail = 'Skipped (FREE_MODE)';
      } else {
        // Only a free-mode node is set up here; funding a real wallet is the wallet screen's business.
        throw new Error('Faucet step failed');
      }
    } catch (error) {
      step.error = messageOf(error) ?? 'Faucet step failed';
      step.detail = 'Skipped (will retry from Wallet page)';
    }
    step.status = 'done';
    return true;
  }

  private async complete(): Promise<boolean> {
    const step = this.step('complete');
    step.status = 'active';
    try {
      await this.env.invoke('onboarding:complete', { selectedModel: this.state.selectedModel });
    } catch (error) {
      step.status = 'error';
      step.error = messageOf(error) ?? 'Failed to finalize';
      return false;
    }
    step.status = 'done';
    step.detail = 'Done';
    await this.env.sleep(FINISH_PAUSE_MS);
    if (!this.disposed) this.env.replaceRoute('/');
    return true;
  }

  /** Ends with 'running' at the first firing whose check finds the engine running; at most one timer. */
  private waitForEngine(): Promise<WaitOutcome> {
    this.engineWait?.end('gone');
    return new Promise((resolve) => {
      const wait: EngineWait = {
        end: (outcome) => {
          if (this.engineWait !== wait) return;
          this.engineWait = undefined;
          stop();
          resolve(outcome);
        },
      };
      this.engineWait = wait;
      // Firings do not wait for the checks of earlier firings.
      const stop = this.env.timers.every(RECHECK_MS, () => void this.recheck(wait));
    });
  }

  /** A firing's check may end after its wait has ended; `end` of a wait that is over does nothing. */
  private async recheck(wait: EngineWait): Promise<void> {
    await this.checkEngine();
    if (this.state.engine.running) wait.end('running');
  }

  private waitForGoAhead(): Promise<boolean> {
    return new Promise((resolve) => {
      this.goAhead = resolve;
    });
  }

  /** Never fails. The native answer first; the page's own read of the engine when that does not say running. */
  private async checkEngine(): Promise<void> {
    const id = ++this.checksStarted;
    let answer: unknown;
    try {
      answer = await this.env.invoke('onboarding:checkOllama');
    } catch {
      return;
    }
    // Without an answer (no bridge) the page's own read is all there is.
    let running = false;
    if (present(answer)) {
      const status = engineFromAnswer(answer);
      running = status.running;
      this.apply(id, status);
    }
    if (running || this.disposed || id < this.newestApplied) return;
    const direct = await this.readEngine();
    if (direct) this.apply(id, direct);
  }

  private apply(id: number, status: EngineStatus): void {
    if (this.disposed || id < this.newestApplied) return;
    this.newestApplied = id;
    this.state.engine = status;
  }

  /** GET /api/tags on the local engine, given up after the limit; undefined on every failure. */
  private async readEngine(): Promise<EngineStatus | undefined> {
    const controller = new AbortController();
    let cancel: () => void = () => {};
    const limit = new Promise<undefined>((resolve) => {
      cancel = this.env.timers.after(ENGINE_READ_LIMIT_MS, () => {
        controller.abort();
        resolve(undefined);
      });
    });
    const read = (async (): Promise<EngineStatus | undefined> => {
      const reply = await this.env.fetch(ENGINE_TAGS_URL, { signal: controller.signal });
      if (reply.status < 200 || reply.status > 299) return undefined;
      const models = asRecord(await reply.json()).models;
      return {
        installed: true,
        running: true,
        models: Array.isArray(models) ? models.map((m) => ({ name: asRecord(m).name, size: asRecord(m).size })) : [],
      };
    })().catch(() => undefined);
    try {
      return await Promise.race([read, limit]);
    } finally {
      cancel();
    }
  }
}
