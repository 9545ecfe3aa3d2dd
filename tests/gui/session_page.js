// The page's script of the window tests that need the session. Case "sign-in" (@CASE@)
// signs in first; then a call that needs the session, so that a start signed in from the
// keyring refreshes. A signed-in call here answers 404 (the stand-in has no keys): "keys
// failed" with kind "http"; signed out, kind "signed_out".
(async () => {
  const b = window.__TVA_BRIDGE__;
  const say = (...a) => console.log('TVA-TEST ' + a.join(' '));
  if ('@CASE@' === 'sign-in') {
    await b.invoke('auth_start', { locale: 'en' }).catch(() => {});
    await b.invoke('auth_submit_code', { code: 'ABCD2345' }).then(() => say('signed in'), (e) => say('sign-in failed', JSON.stringify(e)));
  }
  b.invoke('keys_list').then(() => say('keys answered'), (e) => say('keys failed', JSON.stringify(e)));
  say('ready');
})();
