module.exports = 'local dependency';
