// Tailwind CSS for the embedded page: its base reset and the utility classes that index.html and
// app.js use (the build scans both), plus the page's component classes from page.css.
const path = require('path');

const assets = path.join(__dirname, '..', 'assets');

/** @type {import('tailwindcss').Config} */
module.exports = {
  content: [path.join(assets, 'index.html'), path.join(assets, 'app.js')],
  theme: {
    extend: {
      colors: {
        night: 'rgb(10 15 30)',
        ink: 'rgb(241 245 249)',
        splash: '#1a1d29',
      },
      fontFamily: {
        sans: ['"Segoe UI Variable"', '"Segoe UI"', 'system-ui', '-apple-system', 'sans-serif'],
        mono: ['"Cascadia Mono"', 'Consolas', '"Courier New"', 'monospace'],
      },
    },
  },
  plugins: [],
};
