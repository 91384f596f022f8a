// How the screen tests and the page benchmarks start Debian's Chromium:
// headless, and quiet on the network so nothing but the page is measured.

/** Launch options for playwright-core's `chromium.launch`, with `extraArgs` added. */
export function chromiumOptions(extraArgs = []) {
  return {
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
  };
}
