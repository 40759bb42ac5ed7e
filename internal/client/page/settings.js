// The Settings view: this device's name, sharing this PC's network and its
// programs, updates and logging out. Built once; renders only update it.

let setBuilt = false, setNameTaken = '', svcLocTouched = false;

function buildSettings() {
  const root = $('v-settings');
  const kind = h('select', { id: 'svcKind', 'aria-label': 'Kind' },
    h('option', { value: 'http' }, 'Web page (http)'), h('option', { value: 'https' }, 'Secure web page (https)'),
    h('option', { value: 'printer' }, 'Printer'), h('option', { value: '' }, 'Other program'));
  const loc = h('select', { id: 'svcLoc', 'aria-label': 'Where it is' },
    h('option', { value: '' }, 'On this PC'), h('option', { value: 'lan' }, 'On the office network'));
  root.replaceChildren(
    viewHead('Settings', 'This device, sharing, updates and your account'),
    card('This device', null,
      h('label', { class: 'muted', for: 'setName' }, 'Name (what the other devices and the portal call this PC)'),
      h('div', { class: 'field' }, h('input', { id: 'setName', type: 'text', maxlength: '64', autocomplete: 'off', spellcheck: 'false' }),
        h('button', { id: 'setNameSave', type: 'button', class: 'btn primary' }, 'Save')),
      h('div', { id: 'setNameSt', class: 'st' }),
      h('div', { class: 'kv' }, h('div', { class: 'k' }, 'Vrin address'), h('div', { id: 'setIP', class: 'v mono' }),
        h('div', { class: 'k' }, 'Computer name'), h('div', { id: 'setHost', class: 'v' }))),
    card('Let other devices use this PC\'s network', sw(false, 'Let other devices use this PC\'s network', e => shareSwitch(e.currentTarget), false, 'shareSw'),
      h('p', { class: 'muted' }, 'When this is on, your other devices can connect to this PC, browse with its internet connection and reach its local network: the office web app, printers, the NAS. Only devices on your own Vrin network can. They never reach this PC\'s own local services.'),
      h('div', { id: 'shareSt', class: 'st muted' })),
    card('Programs and office devices other devices may open', null,
      h('p', { class: 'muted' }, 'A program that only answers on this PC itself (the billing system, an intranet, a database) or a device on this PC\'s office network (a printer, the NAS, the CCTV recorder) becomes reachable from your other devices at this PC\'s Vrin address. VELDOR Vrin listens on the port for them and passes each connection on. Nothing is opened to the internet and nothing is changed on the program, the device or the router.'),
      h('div', { id: 'svcList', class: 'svcs' }),
      h('div', { class: 'svcform' },
        h('input', { id: 'svcName', type: 'text', maxlength: '40', placeholder: 'Name, e.g. Billing', 'aria-label': 'Name' }),
        kind, loc,
        h('input', { id: 'svcHost', type: 'text', placeholder: 'Its address, e.g. 192.168.1.50', 'aria-label': 'Its address', hidden: true }),
        h('input', { id: 'svcTarget', type: 'text', inputmode: 'numeric', placeholder: 'Its port', 'aria-label': 'Its port', class: 'port', hidden: true }),
        h('input', { id: 'svcPort', type: 'text', inputmode: 'numeric', placeholder: 'Port', title: 'The port your other devices use', 'aria-label': 'Port', class: 'port' }),
        h('button', { id: 'svcShare', type: 'button', class: 'btn primary' }, 'Share')),
      h('div', { id: 'svcSt', class: 'st' })),
    h('div', { id: 'fsCard', class: 'card', hidden: true },
      h('div', { class: 'ct' }, h('span', { class: 'title' }, 'Shared folders'),
        sw(false, 'Shared folders', e => post('/fileshare', { enabled: flip(e.currentTarget) }), false, 'fsSw')),
      h('div', { id: 'fsErr', class: 'st bad' })),
    card('Remote Desktop', h('button', { type: 'button', class: 'btn sm', onclick: () => show('remote') }, 'Open'),
      h('p', { class: 'muted' }, 'Whether other devices may control this PC, its PIN and unattended access are under Remote Desktop in the sidebar.')),
    card('Updates', h('button', { id: 'updCheck', type: 'button', class: 'btn sm', onclick: checkUpdate }, 'Check for updates'),
      h('div', { id: 'updSt', class: 'st' }),
      h('div', { id: 'updBar', class: 'bar', hidden: true }, h('i')),
      h('div', { class: 'btns' }, h('button', { id: 'updNow', type: 'button', class: 'btn primary', hidden: true, onclick: installUpdate }, 'Update now')),
      h('div', { class: 'swrow' }, h('span', { class: 'grow' }, 'Install updates automatically'),
        sw(false, 'Install updates automatically', e => updateAction('/update/auto', { auto: flip(e.currentTarget) }), false, 'updAuto'))),
    card('Account', null, h('button', { type: 'button', class: 'btn danger', onclick: logout }, 'Log out')));

  $('setNameSave').addEventListener('click', rename);
  enterPresses($('setName'), $('setNameSave'));
  kind.addEventListener('change', svcFormChanged);
  loc.addEventListener('change', () => { svcLocTouched = true; svcFormChanged(); });
  $('svcTarget').addEventListener('input', svcFormChanged);
  $('svcShare').addEventListener('click', shareProgram);
  enterPresses($('svcPort'), $('svcShare'));
  svcFormChanged();
  setBuilt = true;
}

function svcFormChanged() {
  const kind = $('svcKind').value;
  if (kind === 'printer' && $('svcLoc').value === '' && !svcLocTouched) $('svcLoc').value = 'lan';
  const lan = $('svcLoc').value === 'lan';
  setHidden($('svcHost'), !lan);
  setHidden($('svcTarget'), !lan);
  $('svcPort').placeholder = lan ? 'Port here' : 'Port';
  $('svcTarget').placeholder = kind === 'printer' && !$('svcTarget').value ? 'Its port (9100)' : 'Its port';
}

const wholeNumber = v => (/^\s*\d+\s*$/.test(v) ? parseInt(v, 10) : NaN);

async function shareProgram() {
  const st = $('svcSt'), btn = $('svcShare');
  if (btn.disabled) return;
  const lan = $('svcLoc').value === 'lan', kind = $('svcKind').value;
  let target = 0;
  if (lan) {
    target = wholeNumber($('svcTarget').value);
    if (isNaN(target)) target = kind === 'printer' ? 9100 : 0;
  }
  let port = wholeNumber($('svcPort').value);
  if (isNaN(port)) port = target || 0;
  if (lan && !$('svcHost').value.trim()) {
    setSt(st, 'bad', 'Enter the office device\'s address, e.g. 192.168.1.50.');
    return;
  }
  setSt(st, 'muted', 'Sharing…');
  btn.disabled = true;
  const name = $('svcName').value;
  try {
    S = await api('POST', '/services/add', { name, port, scheme: kind, host: lan ? $('svcHost').value : '', target_port: target });
    for (const id of ['svcName', 'svcPort', 'svcHost', 'svcTarget']) $(id).value = '';
    setSt(st, 'good', 'Shared. Your other devices see "' + name.trim() + '" under this PC.');
    svcFormChanged();
    render();
  } catch (e) {
    setSt(st, 'bad', e.message.includes('port must be between') ? 'Enter the port your other devices will use.' : e.message);
  }
  btn.disabled = false;
}

function rename() {
  const st = $('setNameSt');
  return pressed($('setNameSave'), async () => {
    setSt(st, 'muted', 'Saving…');
    try {
      S = await api('POST', '/rename', { name: $('setName').value });
      setSt(st, 'good', 'Saved.');
      setNameTaken = '';
      $('setName').blur();
      render();
    } catch (e) {
      setSt(st, 'bad', e.message);
    }
  });
}

async function shareSwitch(el) {
  const on = flip(el);
  el.dataset.busy = '1';
  await post('/share', { enabled: on });
  delete el.dataset.busy;
  render();
}

// The service may have gone (the status is then null) by the time an
// update request is answered: the answer is dropped and the button is
// itself again either way.
async function checkUpdate() {
  const b = $('updCheck');
  if (b.disabled) return;
  b.disabled = true;
  b.textContent = 'Checking…';
  try {
    const u = await api('POST', '/update/check');
    if (S) S.update = u;
  } catch (e) {
    if (S) S.update = Object.assign({}, S.update, { error: e.message });
  } finally {
    b.disabled = false;
    b.textContent = 'Check for updates';
  }
  render();
}
async function updateAction(path, body) {
  try {
    const u = await api('POST', path, body);
    if (S) S.update = u;
  } catch (e) {
    alert(e.message);
  }
  render();
}
function installUpdate() {
  if (confirm('Install the new version now? The VELDOR Vrin service restarts and this window closes for a moment.')) {
    return pressed($('updNow'), () => updateAction('/update/install'));
  }
}

async function logout(e) {
  if (e) e.preventDefault();
  if (!confirm('Log out? This PC will be removed from the network.')) return;
  try {
    await api('POST', '/logout');
  } catch (err) {
    // the service answers success whatever the control server said
  }
  closePW();
  refresh();
}

function updateLine(u) {
  if (u.installing) return ['good', 'Installing ' + u.latest + '… this window closes and opens again in a moment.'];
  if (u.downloading) {
    return ['', 'Downloading ' + u.latest + ' · ' + human(u.downloaded) + (u.size > 0 ? ' of ' + human(u.size) : '') + (u.note ? '. ' + u.note : '')];
  }
  if (u.available) {
    let t = 'Version ' + u.latest + ' is available. This PC has ' + u.current + '.';
    if (!u.supported) t += ' Download it from ' + DOWNLOAD_URL + '.';
    if (u.note) t += ' ' + u.note;
    if (u.error) t += ' Last try: ' + (/[.!?]$/.test(u.error) ? u.error : u.error + '.');
    return [u.error ? 'bad' : 'good', t];
  }
  if (u.error) return ['bad', 'Version ' + u.current + '. The last check failed: ' + u.error];
  if (isZero(u.checked_at)) return ['muted', 'Version ' + u.current + '. Not checked yet.'];
  return ['muted', 'Version ' + u.current + ' is the newest. Checked ' + ago(u.checked_at) + '.'];
}

function renderSettings() {
  if (!setBuilt) buildSettings();
  const node = S.node || {}, sh = S.share || {}, u = S.update || {}, fs = S.file_share || {};
  const name = $('setName');
  if (document.activeElement !== name && node.name !== setNameTaken) {
    name.value = node.name || '';
    setNameTaken = node.name;
  }
  setText($('setIP'), node.ip || '—');
  setText($('setHost'), S.hostname || '—');

  const shareSw = $('shareSw');
  if (!shareSw.dataset.busy) setSw(shareSw, sh.enabled);
  setText($('shareSt'), sh.enabled
    ? (sh.flows > 0 ? plural(sh.flows, ' connection', ' connections') + ' open now · ' + sh.total + ' since start'
      : 'Ready. No device is using this PC\'s network right now.')
    : 'Off. Other devices cannot use this PC\'s network.');

  const own = S.services || [];
  paint($('svcList'), own.length ? svcRows(own, node.ip, true) : h('p', { class: 'muted' }, 'Nothing shared yet.'));

  setHidden($('fsCard'), !fs.supported);
  setSw($('fsSw'), fs.enabled);
  setText($('fsErr'), fs.error || '');

  setSw($('updAuto'), u.auto);
  setHidden($('updNow'), !(u.available && u.supported && !u.downloading && !u.installing));
  const [cls, text] = updateLine(u);
  setSt($('updSt'), cls, text);
  setHidden($('updBar'), !u.downloading);
  setWidth($('updBar').firstChild, u.size > 0 ? (100 * u.downloaded) / u.size : 0);
}
