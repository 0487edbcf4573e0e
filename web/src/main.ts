import { mount } from "svelte";
import "./app.css";
import App from "./App.svelte";
import { loadPreferences } from "./lib/startup";

loadPreferences();
mount(App, { target: document.getElementById("app")! });
