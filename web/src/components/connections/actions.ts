// What the sidebar and Home do with a connection, shared by both.
import { api } from "../../lib/api";
import { errorText, hasCommand } from "../../lib/ipc/backend";
import { kindOf } from "../../lib/connections/vocab";
import type { Session } from "../../lib/ipc/types";
import { refreshSessions, GroupStore } from "../../lib/stores/sessions.svelte";
import { notice } from "../../lib/ui/confirm.svelte";
import type { ConnSection } from "../../lib/connections/list";
import type { MainWindowState } from "../../lib/workspace/main.svelte";
import { toast } from "../../lib/ui/toast.svelte";
import { tr } from "../../lib/i18n/tr.svelte";
import { isDesktop } from "../../lib/connections/vocab";
import { SessionStore } from "../../lib/stores/sessions.svelte";
import { openScreen } from "../../lib/remote/desktops";

export function open(main: MainWindowState, s: Session, again = false): void {
  // FTP tabs need the back end's FTP support, which a build may lack.
  if (kindOf(s) === "ftp") {
    void hasCommand("ftp_open").then((has) =>
      has ? openPane(main, s, again) : toast(tr("FTP connections open in the file view, which this version does not have yet."), true),
    );
    return;
  }
  openPane(main, s, again);
}

function openPane(main: MainWindowState, s: Session, again: boolean): void {
  if (isDesktop(kindOf(s))) {
    void openDesktopScreen(s);
    return;
  }
  if (again) main.ws.openSaved(s);
  else main.ws.activateSaved(s);
}

// A saved VNC or RDP screen opens in the system's viewer, directly or through its SSH connection.
export async function openDesktopScreen(s: Session): Promise<void> {
  try {
    toast(await openScreen(s, SessionStore.list));
  } catch (e) {
    toast(errorText(e), true);
  }
}

export async function toggleFavourite(s: Session): Promise<void> {
  try {
    await api.sessionSetFavorite(s.id, !s.fav);
    await refreshSessions();
  } catch (e) {
    toast(errorText(e), true);
  }
}

export async function remove(s: Session): Promise<void> {
  try {
    await api.sessionDelete(s.id);
    await refreshSessions();
  } catch (e) {
    toast(errorText(e), true);
  }
}

export async function editSection(main: MainWindowState, sec: ConnSection): Promise<void> {
  if (sec.group) {
    main.groupEditor = { initial: sec.group, name: sec.group.name };
    return;
  }
  try {
    const id = await api.groupEnsure(sec.name);
    await refreshSessions();
    const g = GroupStore.list.find((x) => x.id === id) ?? null;
    main.groupEditor = { initial: g, name: sec.name };
  } catch (e) {
    void notice(tr("Could not open the group"), [errorText(e)]);
  }
}
