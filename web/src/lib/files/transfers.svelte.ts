// The page's mirror of the back end's transfer queue, filled once and then kept by "sftp-progress".

import { errorText, invoke, listen } from "../ipc/backend";
import type { JobView } from "../ipc/types";
import { readText, writeText } from "../prefs/storage";

export const ACTIVE_STATES = ["queued", "running", "paused", "error"];
export const isActive = (j: JobView) => ACTIVE_STATES.includes(j.state);

export const TransferStore = $state({
  list: [] as JobView[],
  limit: 3,
  // What a Pause, Resume or Cancel that could not act said, by transfer id, until the job changes state.
  said: {} as Record<number, string>,
  // A Pause or Cancel of a running job, by transfer id: it stops at the server's next answer, which
  // a frozen or slow server may hold back, so the row says it is on its way.
  asked: {} as Record<number, "pause" | "cancel">,
});

type DoneListener = (j: JobView) => void;
const doneListeners = new Set<DoneListener>();
let loaded = false;

export function onTransferDone(fn: DoneListener): () => void {
  doneListeners.add(fn);
  return () => doneListeners.delete(fn);
}

export function upsertTransfer(j: JobView): void {
  const i = TransferStore.list.findIndex((x) => x.transfer_id === j.transfer_id);
  const wasDone = i >= 0 && TransferStore.list[i].state === "done";
  if (i >= 0 && TransferStore.list[i].state !== j.state) {
    delete TransferStore.said[j.transfer_id];
    delete TransferStore.asked[j.transfer_id];
  }
  if (i >= 0) TransferStore.list[i] = j;
  else TransferStore.list.push(j);
  if (j.state === "done" && !wasDone) for (const fn of [...doneListeners]) fn(j);
}

function storedLimit(): number {
  const n = Number(readText("xferLimit"));
  return Number.isFinite(n) && n > 0 ? n : 3;
}

// Once per page; failures leave what is known.
export async function loadTransfers(): Promise<void> {
  if (loaded) return;
  loaded = true;
  TransferStore.limit = storedLimit();
  listen("sftp-progress", (j) => upsertTransfer(j));
  try {
    TransferStore.limit = await invoke("transfers_set_limit", { limit: TransferStore.limit });
  } catch {
    // the stored limit stays shown
  }
  try {
    for (const j of await invoke("transfers_list")) upsertTransfer(j);
  } catch {
    // events fill the list from here on
  }
}

// A control that cannot act says why on the row; one that acts shows in the next event.
async function control(j: JobView, act: () => Promise<unknown>, asked?: "pause" | "cancel"): Promise<void> {
  delete TransferStore.said[j.transfer_id];
  if (asked && j.state === "running") TransferStore.asked[j.transfer_id] = asked;
  try {
    await act();
  } catch (e) {
    delete TransferStore.asked[j.transfer_id];
    TransferStore.said[j.transfer_id] = errorText(e);
  }
}
export const pauseTransfer = (j: JobView) =>
  control(j, () => invoke("transfer_pause", { transferId: j.transfer_id }), "pause");
export const resumeTransfer = (j: JobView) => {
  delete TransferStore.asked[j.transfer_id];
  return control(j, () => invoke("transfer_resume", { transferId: j.transfer_id }));
};
export const cancelTransfer = (j: JobView) =>
  control(j, () => invoke("sftp_cancel", { transferId: j.transfer_id }), "cancel");

export async function clearTransfers(): Promise<void> {
  await invoke("transfers_clear").catch(() => null);
  TransferStore.list = TransferStore.list.filter((j) => j.state !== "done" && j.state !== "cancelled");
}

export async function setTransferLimit(n: number): Promise<void> {
  try {
    const limit = await invoke("transfers_set_limit", { limit: n });
    TransferStore.limit = limit;
    writeText("xferLimit", String(limit));
  } catch {
    // nothing changes
  }
}

// Tests start from an empty page.
export function resetTransfers(): void {
  loaded = false;
  doneListeners.clear();
  TransferStore.list = [];
  TransferStore.limit = 3;
  TransferStore.said = {};
  TransferStore.asked = {};
}
