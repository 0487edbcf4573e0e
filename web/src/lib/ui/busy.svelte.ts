// A dialog's call in flight: the busy mark that disables its buttons and the
// failure text it shows, as the back end worded it.

import { errorText } from "../ipc/backend";

export class Busy {
  on = $state(false);
  error = $state("");

  // True when `work` succeeded; its failure lands in `error`.
  async run(work: () => Promise<unknown>): Promise<boolean> {
    this.on = true;
    this.error = "";
    try {
      await work();
      return true;
    } catch (e) {
      this.error = errorText(e);
      return false;
    } finally {
      this.on = false;
    }
  }
}
