// Start-up: bind the frame, open the view the address asks for, poll.
function start() {
  for (const b of document.querySelectorAll('#rail .nav')) b.addEventListener('click', () => show(b.dataset.view));
  $('sw').addEventListener('click', toggleNet);
  $('updPill').addEventListener('click', () => show('settings'));
  $('logoutLink').addEventListener('click', logout);
  $('downHint').textContent = 'Run the installer again from ' + DOWNLOAD_URL + '; it restarts the service. Your login and settings are kept.';
  bindNetwork();
  setInterval(tick, 1000);
  const want = new URLSearchParams(location.search).get('view');
  mark(VIEWS.includes(want) ? want : 'vpn');
  refresh();
  setInterval(refresh, 2000);
}
start();
