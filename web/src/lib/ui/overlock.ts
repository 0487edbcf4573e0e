// The lock takes down what was open over the window (menus, the question): answered over the lock
// screen, it would act on what the lock hides. A question asked after the lock stays.

import { answerConfirm } from "./confirm.svelte";
import { closeMenusOnLock } from "./menu.svelte";

export function lockedOver(): void {
  closeMenusOnLock();
  answerConfirm(false);
}
