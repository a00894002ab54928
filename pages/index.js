// Called by the shell with a message and details for support. Both are
// inserted as plain text, never as markup.
window.showError = (text, details) => {
  const detailText = details == null ? '' : String(details);
  document.getElementById('err').textContent = text == null ? '' : String(text);
  document.getElementById('detail-text').textContent = detailText;
  const disclosure = document.getElementById('details');
  disclosure.open = false;
  document.body.classList.add('failed');
  document.body.classList.toggle('has-details', detailText !== '');
};
