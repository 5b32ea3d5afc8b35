// Injected by the desktop shell as a user script at document start, top frame only. The contract
// it implements is described in ui/src/bridge/shellGlobal.ts; embed this file as it is.
window.__QUILLMARK_SHELL__ = {
  protocol: 1,
  post: (text) => window.webkit.messageHandlers.quillmark.postMessage(text),
  onEvent: null,
  // The events the shell had pending, [[name, payload], ...]: each goes to onEvent in order,
  // and one that fails does not keep the rest from it.
  deliver(events) {
    for (const [name, payload] of events) {
      const onEvent = window.__QUILLMARK_SHELL__.onEvent;
      if (!onEvent) return;
      try {
        onEvent(name, payload);
      } catch (error) {
        console.error(`[bridge] ${name} failed`, error);
      }
    }
  },
};
