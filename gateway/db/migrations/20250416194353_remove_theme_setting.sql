-- The theme is a UI preference now.
DELETE FROM settings WHERE key = 'theme';
