// The sidebar's open width: where its longest label ends. Measured from
// the text, so it works while the sidebar is hidden behind a panel.
(function () {
  function measure() {
    const rail = document.getElementById('rail');
    const ctx = document.createElement('canvas').getContext('2d');
    const px = v => parseFloat(v) || 0;
    let widest = 0;
    for (const b of rail.querySelectorAll('.nav')) {
      const lbl = b.querySelector('.lbl'), ico = b.querySelector('.ico');
      if (!lbl) continue;
      const f = getComputedStyle(lbl), bs = getComputedStyle(b);
      ctx.font = f.fontWeight + ' ' + f.fontSize + ' ' + f.fontFamily;
      const w = ctx.measureText(lbl.textContent).width + px(bs.paddingLeft) + px(bs.paddingRight) +
        px(getComputedStyle(ico).width) + px(bs.columnGap || bs.gap);
      widest = Math.max(widest, w);
    }
    const rs = getComputedStyle(rail);
    const open = Math.ceil(widest + px(rs.paddingLeft) + px(rs.paddingRight) + px(rs.borderRightWidth) + 10);
    document.documentElement.style.setProperty('--rail-open', open + 'px');
  }
  measure();
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(measure);
  window.addEventListener('load', measure);
})();
