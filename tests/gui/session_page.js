// The page's script of the window tests that need the session. Case "sign-in" (@CASE@)
// signs in first; then a call that needs the session, so that a start signed in from the
// keyring refreshes. A signed-in call here answers 404 (the stand-in has no keys): "keys
// failed" with kind "http"; signed out, kind "signed_out".
// Case "wait": while another process of the program holds the stored session, three calls
// that need it at once, each said with the milliseconds it took; once the page shows the
// wait ("wait shown"), three reads of the app's state one after another, each said with its
// milliseconds.
// Case "wait-alone": the same three calls, while every other call of the page is held (never
// sent to the program): once they have their answers, nothing of the page can need the
// session again.
// Case "sign-out": a sign-out at once ("signed out" when it answered); "wait shown" when the
// page showed a wait meanwhile.
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  const since = (start) => Math.round(performance.now() - start);
  const watchWait = (then) => {
    const seen = setInterval(() => {
      if (!document.querySelector('[data-note="waiting-for-other-copy"]')) return;
      clearInterval(seen);
      say('wait shown');
      then();
    }, 50);
  };
  if ('@CASE@' === 'wait-alone') {
    // The bridge looks up the program's message handler at each call: from here on the
    // handler sends only the calls made here.
    const tva = window.webkit.messageHandlers.tva;
    const send = tva.postMessage.bind(tva);
    let own = false;
    const hold = (text) => (own ? send(text) : new Promise(() => {}));
    tva.postMessage = hold;
    if (window.webkit.messageHandlers.tva.postMessage !== hold) say('other calls not held');
    const start = performance.now();
    for (let i = 1; i <= 3; i++) {
      own = true;
      const call = b.invoke('keys_list');
      own = false;
      call.then(
        () => say('call', i, 'answered', since(start)),
        (e) => say('call', i, 'failed', since(start), JSON.stringify(e)),
      );
    }
    say('ready');
    return;
  }
  if ('@CASE@' === 'wait') {
    const start = performance.now();
    for (let i = 1; i <= 3; i++) {
      b.invoke('keys_list').then(
        () => say('call', i, 'answered', since(start)),
        (e) => say('call', i, 'failed', since(start), JSON.stringify(e)),
      );
    }
    watchWait(async () => {
      for (let i = 0; i < 3; i++) {
        const read = performance.now();
        await b.invoke('app_info', { lang: 'en' }).then(
          (info) => say('app_info answered', since(read), 'signed_in', info.signed_in),
          (e) => say('app_info failed', JSON.stringify(e)),
        );
      }
    });
    say('ready');
    return;
  }
  if ('@CASE@' === 'sign-out') {
    watchWait(() => {});
    say('ready');
    b.invoke('auth_sign_out').then(() => say('signed out'), (e) => say('sign-out failed', JSON.stringify(e)));
    return;
  }
  if ('@CASE@' === 'sign-in') {
    await b.invoke('auth_start', { locale: 'en' }).catch(() => {});
    await b.invoke('auth_submit_code', { code: 'ABCD2345' }).then(() => say('signed in'), (e) => say('sign-in failed', JSON.stringify(e)));
  }
  b.invoke('keys_list').then(() => say('keys answered'), (e) => say('keys failed', JSON.stringify(e)));
  say('ready');
})();
