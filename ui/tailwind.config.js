import colors from 'tailwindcss/colors';

// Tailwind's default palette and breakpoints (md 768 px, lg 1024 px) are the theme's own values; the named
// cyber colours are aliases of the default blue, purple and pink scales.
/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{vue,ts}'],
  theme: {
    extend: {
      colors: {
        'cyber-blue': colors.blue,
        'cyber-purple': colors.purple,
        'cyber-pink': colors.pink,
        'text-primary': '#f3f4f6',
        'text-secondary': '#9ca3af',
        'text-tertiary': '#6b7280',
      },
      fontFamily: {
        sans: ['Inter', 'system-ui', '-apple-system', 'sans-serif'],
        mono: ['"JetBrains Mono"', 'Consolas', 'monospace'],
      },
      keyframes: {
        'glow-pulse': {
          '0%, 100%': { filter: 'drop-shadow(0 0 20px rgba(96, 165, 250, 0.5))' },
          '50%': { filter: 'drop-shadow(0 0 30px rgba(96, 165, 250, 0.8))' },
        },
        shimmer: {
          '0%': { backgroundPosition: '-1000px 0' },
          '100%': { backgroundPosition: '1000px 0' },
        },
      },
      animation: {
        'glow-pulse': 'glow-pulse 2s ease-in-out infinite',
        shimmer: 'shimmer 3s linear infinite',
      },
    },
  },
  plugins: [],
};
