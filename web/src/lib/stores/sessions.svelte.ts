// The saved connections and groups as the back end lists them.

import { api } from "../api";
import { errorText } from "../ipc/backend";
import type { Group, Session } from "../ipc/types";

export const SessionStore = $state({ list: [] as Session[], error: "", ready: false });
export const GroupStore = $state({ list: [] as Group[] });

export async function refreshSessions(): Promise<void> {
  try {
    const groups = await api.groupList();
    const sessions = await api.sessionList();
    GroupStore.list = groups;
    SessionStore.list = sessions;
    SessionStore.error = "";
    SessionStore.ready = true;
  } catch (e) {
    SessionStore.error = errorText(e);
    SessionStore.list = [];
    GroupStore.list = [];
  }
}
