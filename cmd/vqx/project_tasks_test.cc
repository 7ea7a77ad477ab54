/*
 * Runs task and tinker command lines through the validator and checks the claim and the message.
 * One table holds the commands it must claim, valid or not, and the last two checks hold commands
 * it must leave unclaimed.
 */
#include "cmd/vqx/project_tasks.h"

#include <gtest/gtest.h>

namespace vqx::cli {
namespace {

TEST(TaskInvocation, Grammar) {
  const std::string kinds = "choose queue, scheduler, reverb, frontend, composer-install or npm-install";
  const std::string port = "only frontend and Reverb tasks accept a port from 1024 to 65535";
  // An empty error means valid, a star means some error whose text is not compared, and other text
  // must match exactly.
  struct Case {
    Words words;
    OptionMap options;
    std::string error;
  } cases[] = {
      {{"task", "list", "app.test"}, {{"json", "yes"}}, ""},
      {{"task", "list", "app.test", "queue"}, {}, "use vqx task list DOMAIN"},
      {{"task", "list"}, {}, "use vqx task list DOMAIN or vqx task start|stop|restart|logs DOMAIN KIND"},
      {{"task"}, {}, "use vqx task list DOMAIN or vqx task start|stop|restart|logs DOMAIN KIND"},
      // Capital letters pass; the look-up finds no site later.
      {{"task", "start", "App.test", "queue"}, {}, ""},
      {{"task", "start", "app test", "queue"}, {}, "*"},
      {{"task", "start", "app.test"}, {}, kinds},
      {{"task", "start", "app.test", "worker"}, {}, kinds},
      {{"task", "logs", "app.test", "queue", "more"}, {}, kinds},
      {{"task", "remove", "app.test", "queue"}, {}, "unknown project task command"},
      {{"task", "start", "app.test", "queue"}, {{"port", "9000"}}, port},
      {{"task", "start", "app.test", "reverb"}, {{"port", "80"}}, port},
      {{"task", "start", "app.test", "reverb"}, {{"port", "65536"}}, port},
      {{"task", "start", "app.test", "reverb"}, {{"port", "+9000"}}, port},
      {{"task", "start", "app.test", "reverb"}, {{"port", "9000"}, {"json", "yes"}}, ""},
      {{"task", "restart", "app.test", "frontend"}, {{"port", "1024"}, {"autostart", "off"}}, ""},
      {{"task", "stop", "app.test", "queue"}, {{"autostart", "on"}}, "--autostart is not valid for this command"},
      {{"task", "logs", "app.test", "queue"}, {{"port", "9000"}}, "--port is not valid for this command"},
      {{"task", "list", "app.test"}, {{"autostart", "on"}}, "--autostart is not valid for this command"},
      {{"task", "start", "app.test", "queue"}, {{"autostart", "maybe"}}, "--autostart accepts on or off"},
      {{"tinker", "app.test"}, {}, ""},
      {{"tinker", "app.test"}, {{"json", "yes"}}, "tinker takes no management flags"},
      {{"tinker", "app.test", "more"}, {}, "use vqx tinker DOMAIN"},
      {{"tinker"}, {}, "use vqx tinker DOMAIN"},
      {{"tinker", "app_test"}, {}, "*"},
  };
  for (const auto& c : cases) {
    Claim got = validateTaskInvocation(c.words, c.options);
    // The label leaves out the first word when there is a second, so task list app.test reads list
    // app.test.
    std::string label = c.words.size() > 1 ? c.words[1] : c.words[0];
    for (std::size_t i = 2; i < c.words.size(); i++) label += " " + c.words[i];
    ASSERT_TRUE(got.claimed) << label;
    if (c.error.empty()) {
      // The message is read only if the expectation fails, which is when there is an error to
      // read.
      EXPECT_TRUE(got.error) << label << ": " << got.error.error().message;
    } else if (c.error == "*") {
      EXPECT_FALSE(got.error) << label;
    } else {
      // This must end the test if the status is a success, since the next line reads an error that
      // would not be there.
      ASSERT_FALSE(got.error) << label;
      EXPECT_EQ(got.error.error().message, c.error) << label;
    }
  }
  // tasks differs from task by one letter: the first word must match whole, and a well-formed rest
  // does not help.
  EXPECT_FALSE(validateTaskInvocation({"tasks", "list", "app.test"}, {}).claimed);
  EXPECT_FALSE(validateTaskInvocation({"site", "info", "app.test"}, {}).claimed);
}

}  // namespace
}  // namespace vqx::cli
