-- v6 -> v8: Replace contact avatar hash with profile fetch time
ALTER TABLE talvex_contacts DROP COLUMN profile_avatar_hash;
ALTER TABLE talvex_contacts ADD COLUMN profile_fetched_at BIGINT;
-- only: postgres until "end only"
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
-- end only postgres
