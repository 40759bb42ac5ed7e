// The remote-desktop viewer: the overlay over the whole window that shows
// another PC's screen. openRemote takes a peer record ({id, name}) or, for
// a PC outside the network, {id: 0, session, name}.
window.openRemote = function openRemote(rec) {
  RD = { id: rec.id || 0, session: rec.session || 0, name: rec.name || '' };
};
