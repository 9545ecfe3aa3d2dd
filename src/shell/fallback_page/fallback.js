// Shows that the program answers: asks for app_info through the bridge.
const out = document.getElementById('info');
const bridge = window.__TVA_BRIDGE__;
if (!bridge) {
  out.textContent = 'the program bridge is not available';
} else {
  bridge.invoke('app_info', { lang: 'en' }).then(
    (info) => { out.textContent = JSON.stringify(info, null, 2); },
    (err) => { out.textContent = 'app_info failed: ' + (err && err.message ? err.message : String(err)); },
  );
}
