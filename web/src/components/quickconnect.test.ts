// Quick connect saves the connection into a group named in the user's language.
import { afterEach, expect, test } from "vitest";
import { mount, unmount } from "svelte";
import QuickConnect from "./connections/QuickConnect.svelte";
import { FakeBackend } from "../lib/testing/fakeBackend";
import { $, cleanUp, settle } from "../lib/testing/dom";
import { setLanguage } from "../lib/i18n/tr.svelte";
import { TestId } from "../lib/testid";

let app: ReturnType<typeof mount> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  setLanguage("auto");
  cleanUp();
});

test.each([
  ["en", "Quick connect"],
  ["it", "Connessione rapida"],
  ["ro", "Conectare rapidă"],
])("in %s the group is “%s”", async (lang, folder) => {
  setLanguage(lang);
  const fake = new FakeBackend({ session_save: () => "new-id", session_list: () => [], group_list: () => [] });
  const opened: string[] = [];
  app = mount(QuickConnect, { target: document.body, props: { onopen: (id: string) => opened.push(id), onclose: () => {} } });
  await settle();
  const field = document.querySelector(`${`[data-testid="${TestId.QuickConnect}"]`} input`) as HTMLInputElement;
  field.value = "root@10.0.0.9:2222";
  field.dispatchEvent(new Event("input", { bubbles: true }));
  field.form!.requestSubmit();
  await settle();
  expect(fake.called("session_save")).toMatchObject([{ session: { folder, host: "10.0.0.9", port: 2222, user: "root" } }]);
  expect(opened).toEqual(["new-id"]);
  expect($(TestId.QuickConnect)).not.toBeNull();
});
