// Browser mode's back end, loaded on demand only outside the desktop shell.

import { createMockBackend, pageOptions } from "./backend";

export const mockBackend = createMockBackend(pageOptions(typeof location !== "undefined" ? location.search : ""));

declare global {
  // eslint-disable-next-line no-var
  var __quillmark: unknown;
}

globalThis.__quillmark = {
  simulateDrop: mockBackend.simulateDrop,
  itemsAddFiles: mockBackend.itemsAddFiles,
  core: mockBackend.core,
  backend: mockBackend,
};
