// Browser mode's back end. Until the in-page fake arrives, every operation is refused with
// "not_implemented" and no event ever fires, so the page still loads in a plain browser.

import { BackendError, type Backend } from "./types";

const refuse = async (): Promise<never> => {
  throw new BackendError("not_implemented", "the browser-mode back end is not available yet");
};
const noPicture = async () => null;
const never = () => () => undefined;

export const mockBackend: Backend = {
  itemsAdd: refuse,
  itemsRemove: refuse,
  itemsClear: refuse,
  itemsList: refuse,
  recipeGet: refuse,
  recipeSet: refuse,
  overrideSet: refuse,
  plans: refuse,
  start: refuse,
  stop: refuse,
  redo: refuse,
  restore: refuse,
  queueState: refuse,
  housekeeping: refuse,
  previewEncode: refuse,
  backupsInfo: refuse,
  backupsClear: refuse,
  lightLimitSet: refuse,
  appInfo: refuse,
  enginesInfo: refuse,
  revealPath: async () => undefined,
  revealBackups: async () => undefined,
  revealNotices: async () => undefined,
  updateStatus: async () => ({ configured: false }),
  updateCheck: refuse,
  updateInstall: refuse,
  supportStatus: async () => ({ configured: false, due: false }),
  supportDismiss: refuse,
  supportOpen: refuse,
  thumbnailUrl: () => "",
  pictureUrl: noPicture,
  frameUrl: noPicture,
  previewUrl: noPicture,
  on: never,
  onUpdateProgress: never,
};
