// The page's side of the desktop program's shell. The program installs this script at document start, in the
// top frame of documents on its own origin, before any page script runs. It defines the frozen global
// `window.__HALVARO_SHELL__` with `invoke` and `listen`, and sends clicks on outside links to the native
// link opener. Everything crosses to the native side through one message handler with replies; events come
// back through a delivery hook that the native side calls with the payload as an argument.
(() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') {
    return;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.halvaro;
  if (!channel || typeof channel.postMessage !== 'function') {
    return;
  }
  const post = (message) => channel.postMessage(message);

  // The rejection of a call that came back without a readable answer; it must never look like success.
  const DROPPED = 'internal error: the call was dropped without an answer';
  const asText = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  // Names this document's run of the script; events meant for an earlier page carry another token.
  const token = (() => {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  })();

  let nextId = 1;
  const invoke = (command, args) => {
    if (typeof command !== 'string' || command === '') {
      return Promise.reject('invoke: the command name must be a non-empty text');
    }
    const id = nextId++;
    let sent;
    try {
      sent = post({ kind: 'invoke', id, command, args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return Promise.resolve(sent).then(
      (reply) => {
        let envelope = null;
        try {
          envelope = typeof reply === 'string' ? JSON.parse(reply) : null;
        } catch {
          envelope = null;
        }
        if (envelope === null || typeof envelope !== 'object' || envelope.id !== id) {
          throw DROPPED;
        }
        if (envelope.ok === true) {
          return envelope.value;
        }
        throw typeof envelope.error === 'string' ? envelope.error : DROPPED;
      },
      (error) => {
        throw asText(error);
      },
    );
  };

  // Event name -> registrations in order. A Map keeps names such as "__proto__" ordinary keys.
  const listeners = new Map();
  const listen = (event, handler) => {
    if (typeof event !== 'string' || event === '') {
      throw new TypeError('listen: the event name must be a non-empty text');
    }
    if (typeof handler !== 'function') {
      throw new TypeError('listen: the handler must be a function');
    }
    const registration = { handler };
    if (!listeners.has(event)) {
      listeners.set(event, []);
    }
    listeners.get(event).push(registration);
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      const list = listeners.get(event);
      const at = list.indexOf(registration);
      if (at >= 0) list.splice(at, 1);
    };
  };

  const report = (error) => {
    if (typeof reportError === 'function') {
      reportError(error);
    } else {
      console.error('[shell] a listener failed:', error);
    }
  };

  // Called by the native side with a batch of events, in emission order: JSON text of a list of
  // [name, payload] pairs, in an argument, never as script. The call's completion tells the native side that
  // the page has taken them, and only then does it send more.
  const deliver = (pageToken, batchJson) => {
    if (pageToken !== token) {
      return false;
    }
    for (const [event, payload] of JSON.parse(batchJson)) {
      const list = listeners.get(event);
      if (!list || list.length === 0) {
        continue;
      }
      const record = Object.freeze({ event, payload });
      for (const registration of list.slice()) {
        try {
          registration.handler(record);
        } catch (error) {
          report(error);
        }
      }
    }
    return true;
  };
  Object.defineProperty(window, '__HALVARO_SHELL_EVENTS__', { value: deliver });

  Object.defineProperty(window, '__HALVARO_SHELL__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });

  // Page scripts (modules) have run by now, so the page's listeners are in place.
  document.addEventListener(
    'DOMContentLoaded',
    () => {
      Promise.resolve(post({ kind: 'ready', token })).catch(report);
    },
    { once: true },
  );

  // Links that leave the program open in the system's default handler instead of the window.
  document.addEventListener('click', (click) => {
    const anchor = click.target instanceof Element ? click.target.closest('a') : null;
    if (!anchor || anchor.target !== '_blank') return;
    const address = anchor.href;
    if (typeof address !== 'string' || !/^(https?:\/\/|mailto:|tel:)/.test(address)) return;
    click.preventDefault();
    Promise.resolve(post({ kind: 'open', address })).catch(report);
  });
})();
