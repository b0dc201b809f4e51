// Run inside the main view by desktop_titlebar.sh (VELQUIN_TEST_SCRIPT): tells where the strip
// above the first screen is, in the page's own pixels, once it is drawn.
(async () => {
  for (let i = 0; i < 600; i += 1) {
    const bar = document.querySelector("header.step-titlebar[data-drag-region]");
    if (bar) {
      const r = bar.getBoundingClientRect();
      console.log(`VQTEST strip ${Math.round(r.left)} ${Math.round(r.top)} ${Math.round(r.width)} ${Math.round(r.height)}`);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  console.log("VQTEST strip none");
})();
