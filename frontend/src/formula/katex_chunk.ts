// KaTeX with its styles and fonts: most of the page program, loaded with the first formula to draw.
import katex from 'katex';
import 'katex/dist/katex.min.css';

export default katex;
