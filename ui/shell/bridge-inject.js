// Injected by the desktop shell as a user script at document start, top frame only. The contract
// it implements is described in ui/src/bridge/shellGlobal.ts; embed this file as it is.
window.__QUILLMARK_SHELL__ = {
  protocol: 1,
  post: (text) => window.webkit.messageHandlers.quillmark.postMessage(text),
  onEvent: null,
};
