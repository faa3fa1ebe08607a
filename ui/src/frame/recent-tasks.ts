// Recent-task entries: built from task events and from the backend's task list. Values from the network are
// data of unknown shape, so every field is read defensively and only text or numbers are kept.

export interface RecentTask {
  /** Missing only for a backend element without `id` and `_id`. */
  taskId?: string;
  type?: string;
  /** "started", "completed", "rejected", or the backend's own status word. */
  status?: string;
  durationMs?: number;
  /** As the backend gives it: a number or a decimal text. */
  rewardAmount?: number | string;
  /** Milliseconds since the epoch (event entries, refresh time) or the backend's time text. */
  ts: number | string;
}

/** The most entries kept from task events. */
export const RECENT_TASKS_CAP = 50;

export const TASK_EVENTS = ['task:started', 'task:completed', 'task:rejected'] as const;

type Record_ = Readonly<Record<string, unknown>>;

/** The value as a record, or an empty one for anything that is not a plain object. */
export function asRecord(value: unknown): Record_ {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record_) : {};
}

/** A usable text, or undefined for a missing or empty value ("else" falls through to the next choice). */
function text(value: unknown): string | undefined {
  if (typeof value === 'string') return value === '' ? undefined : value;
  if (typeof value === 'number' && Number.isFinite(value) && value !== 0) return String(value);
  return undefined;
}

function firstText(...values: unknown[]): string | undefined {
  for (const value of values) {
    const t = text(value);
    if (t !== undefined) return t;
  }
  return undefined;
}

function finiteNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

/** The entry without the fields that hold no value, so absent stays absent. */
function compact(entry: RecentTask): RecentTask {
  for (const key of Object.keys(entry) as (keyof RecentTask)[]) {
    if (entry[key] === undefined) delete entry[key];
  }
  return entry;
}

/** The entry for a task event named `eventName` ("task:started" …) that arrived at `now`. */
export function taskFromEvent(eventName: string, payload: unknown, now: number): RecentTask {
  const p = asRecord(payload);
  const task = asRecord(p.task);
  return compact({
    taskId: firstText(p.taskId, task.id) ?? 'unknown',
    type: firstText(task.type, p.type),
    status: eventName.replace(/^task:/, ''),
    durationMs: finiteNumber(p.durationMs),
    ts: now,
  });
}

function backendStatus(value: unknown): string | undefined {
  const status = text(value);
  return status === 'processing' ? 'started' : status;
}

function backendTime(value: unknown): string | number | undefined {
  if (typeof value === 'string' && value !== '') return value;
  return finiteNumber(value) || undefined;
}

function reward(value: unknown): number | string | undefined {
  if (typeof value === 'string') return value;
  return finiteNumber(value);
}

/** The entry for one element of the backend's task list, refreshed at `now`. */
export function taskFromBackend(item: unknown, now: number): RecentTask {
  const t = asRecord(item);
  return compact({
    taskId: firstText(t.id, t._id),
    type: firstText(t.taskType, t.modelName) ?? 'inference',
    status: backendStatus(t.status),
    durationMs: finiteNumber(t.processingTimeMs),
    rewardAmount: reward(t.rewardAmount),
    ts: backendTime(t.completedAt) ?? backendTime(t.createdAt) ?? now,
  });
}

/** `list` with `entry` put first, every older entry of its `taskId` dropped, cut to the cap. */
export function withTaskOnTop(list: readonly RecentTask[], entry: RecentTask): RecentTask[] {
  return [entry, ...list.filter((t) => t.taskId !== entry.taskId)].slice(0, RECENT_TASKS_CAP);
}

/**
 * Keys for rendering `list` as rows: the task id, with the occurrence number added for a repeated or missing
 * id, so two rows never share a key and an unchanged list keeps its keys from one refresh to the next.
 */
export function rowKeys(list: readonly RecentTask[]): string[] {
  const seen = new Map<string, number>();
  return list.map((task) => {
    const id = task.taskId === undefined ? '' : `id:${task.taskId}`;
    const n = (seen.get(id) ?? 0) + 1;
    seen.set(id, n);
    return `${id}#${n}`;
  });
}
