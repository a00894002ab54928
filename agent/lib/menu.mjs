// The reference till's menu: enough items across every kitchen station to
// ring up orders, fill the kitchen screens and the menu board.

/** Kitchen stations as the setup page offers them. */
export const STATIONS = [
  { id: 'make', label: 'Make' },
  { id: 'oven', label: 'Oven' },
  { id: 'fryer', label: 'Fryer' },
  { id: 'dispatch', label: 'Pass' },
  { id: 'bar', label: 'Bar' },
];

const item = (id, name, price, category, station) => ({ id, name, price, category, station });

/** Prices are in cents. */
export const MENU = Object.freeze([
  item('burger', 'Classic burger', 890, 'Burgers', 'make'),
  item('cheeseburger', 'Cheeseburger', 950, 'Burgers', 'make'),
  item('veggie-burger', 'Veggie burger', 920, 'Burgers', 'make'),
  item('chicken-wrap', 'Chicken wrap', 780, 'Burgers', 'make'),
  item('margherita', 'Margherita', 1050, 'Pizza', 'oven'),
  item('pepperoni', 'Pepperoni', 1190, 'Pizza', 'oven'),
  item('funghi', 'Funghi', 1150, 'Pizza', 'oven'),
  item('fries', 'Fries', 350, 'Sides', 'fryer'),
  item('sweet-fries', 'Sweet potato fries', 420, 'Sides', 'fryer'),
  item('onion-rings', 'Onion rings', 390, 'Sides', 'fryer'),
  item('salad', 'Side salad', 450, 'Sides', 'dispatch'),
  item('cola', 'Cola', 280, 'Drinks', 'bar'),
  item('lemonade', 'Lemonade', 320, 'Drinks', 'bar'),
  item('iced-tea', 'Iced tea', 300, 'Drinks', 'bar'),
  item('coffee', 'Coffee', 260, 'Drinks', 'bar'),
  item('brownie', 'Brownie', 350, 'Desserts', 'dispatch'),
  item('sundae', 'Sundae', 420, 'Desserts', 'dispatch'),
].map(Object.freeze));

export const CATEGORIES = [...new Set(MENU.map((i) => i.category))];
