-- v7 -> v8: Resync contact columns of databases left at v7
-- The column alterations below only exist in PostgreSQL: a database at v7 cannot be
-- brought up to date under SQLite.
ALTER TABLE talvex_contacts DROP COLUMN profile_avatar_hash;
ALTER TABLE talvex_contacts RENAME COLUMN profile_fetch_ts TO profile_fetched_at;
ALTER TABLE talvex_contacts ALTER COLUMN profile_fetched_at DROP DEFAULT;
ALTER TABLE talvex_contacts ALTER COLUMN profile_fetched_at DROP NOT NULL;
UPDATE talvex_contacts SET profile_fetched_at = NULL WHERE profile_fetched_at <= 0;
UPDATE talvex_contacts SET e164_number = '' WHERE e164_number IS NULL;
UPDATE talvex_contacts SET contact_name = '' WHERE contact_name IS NULL;
UPDATE talvex_contacts SET contact_avatar_hash = '' WHERE contact_avatar_hash IS NULL;
UPDATE talvex_contacts SET profile_name = '' WHERE profile_name IS NULL;
UPDATE talvex_contacts SET profile_about = '' WHERE profile_about IS NULL;
UPDATE talvex_contacts SET profile_about_emoji = '' WHERE profile_about_emoji IS NULL;
ALTER TABLE talvex_contacts ALTER COLUMN e164_number SET NOT NULL;
ALTER TABLE talvex_contacts ALTER COLUMN contact_name SET NOT NULL;
ALTER TABLE talvex_contacts ALTER COLUMN contact_avatar_hash SET NOT NULL;
ALTER TABLE talvex_contacts ALTER COLUMN profile_name SET NOT NULL;
ALTER TABLE talvex_contacts ALTER COLUMN profile_about SET NOT NULL;
ALTER TABLE talvex_contacts ALTER COLUMN profile_about_emoji SET NOT NULL;
